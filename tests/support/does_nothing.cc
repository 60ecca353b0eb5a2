// A program that does nothing and ends with status 0, whatever it is given:
// the stand-in for chaffer-recover in the tests of a Windows chaffer-inbound,
// where there is no true(1) to name.
int main() { return 0; }
