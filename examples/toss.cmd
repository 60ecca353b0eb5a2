@echo off
rem toss.cmd - filter every packet in the inbound, those inside bundles too,
rem then run the tosser: toss.sh for Windows.
rem
rem Set these in the environment, or change the defaults below:
rem   INBOUND  the directory the mailer puts packets in
rem   RULES    the rule file, see chaffer-rules(5)
rem   MATCH    the match file, see chaffer-match(5) (default: empty, none);
rem            passed on as CHAFFER_MATCH to every program the script runs,
rem            the tosser too, so that a chaffer-hook.cmd it calls gets it
rem   HOLD     where a packet goes that chaffer refused (default: INBOUND\hold)
rem   LOG      chaffer's report lines and this script's notes are appended here
rem   TOSSER   the command line that tosses the inbound, run once at the end
rem   CHAFFER  the chaffer program
rem   RECOVER  the chaffer-recover program
rem   CHAFFER_INBOUND  the chaffer-inbound program, which filters the bundles
rem            too (see below)
rem   LOCK     the lock that keeps a second instance out, a directory
rem            (default: the inbound's path with .lock appended)
rem Relative paths are taken from where the script was started, MATCH's too.
rem A program named without a directory is the one beside this script, else
rem the first along PATH; it is looked for before the script changes to the
rem inbound, so that no file there (remote nodes name those) is ever run.
rem With MATCH empty the script sets no match file of its own: a
rem CHAFFER_MATCH that it was started with reaches chaffer unchanged, as on
rem Linux, so make that one an absolute path. A program may
rem be a batch file (.cmd or .bat) as well; it is run by call, which reads a
rem "%" in a packet's name as the start of a variable.
rem
rem chaffer runs from the inbound directory, so that its temporary file
rem (TAA.AAA, TAA.AAB, ...) lies on the packet's own drive, where moving the
rem packet is a rename and never a copy. Every packet goes to it as .\NAME.
rem
rem A packet that chaffer did not filter is exactly as it was. It is moved to
rem HOLD, where the tosser does not see it, and left for the sysop. Exit
rem status 2 says that the packet is damaged: it can go to the tosser's own
rem quarantine. Status 1 is every other failure (a bad rule file, a full
rem disk, a log that cannot be written): once that is put right, move the
rem packet back to the inbound; tossed as it was, its spam would pass. A name
rem taken in HOLD gets .1, .2, ... appended. A packet that
rem is gone by the time chaffer comes to it (the mailer or the sysop took it)
rem is skipped; chaffer's "No such file or directory" in the log tells of it.
rem
rem First of all chaffer-recover puts right what a run of chaffer that was
rem killed, or cut short by a crash or a power cut, left in the inbound; its
rem lines go to the log. When it finds a file it cannot put right (exit
rem status 1), the script tosses nothing until the sysop has; see
rem chaffer-recover(1) and RESTORING in chaffer(1). When chaffer ends with any
rem status but 0, 1 or 2, or leaves a temporary file, chaffer-recover runs
rem again.
rem Where there is no chaffer-recover the script says so and goes on without
rem it, but stops before the tosser at any file named like TAA.AAA (the
rem letters in either case, as Windows compares names) until the sysop has
rem put it back.
rem
rem One instance runs at a time: the lock is the directory LOCK, and a second
rem instance, started while it is there, stops at once with a note and
rem touches nothing. The script removes it when it ends; a script that is
rem itself killed (Ctrl+C, a closed window, a crash) leaves it behind, and
rem every later instance stops, naming the time the lock was taken. Remove
rem it once you are sure that no toss.cmd runs. chaffer-hook.cmd takes the
rem same lock, and waits for it.
rem
rem Most echomail comes in ARCmail bundles (*.mo0, *.tu1, ...), which the
rem tosser unpacks itself, past chaffer. Where chaffer-inbound is found, it
rem does the whole inbound instead of the steps above: it puts right what a
rem killed run left (with chaffer-recover), filters every loose packet in
rem place and unpacks every bundle, filters its packets and moves them into
rem the inbound under fresh names, each exactly once; chaffer-inbound(1) has
rem the details. A damaged packet, and a bundle it cannot read or that holds
rem anything but packets, it leaves for the tosser as it came, with a note
rem in the log; nothing goes to HOLD. The tosser runs only when it ends with
rem 0: status 1 (a packet it could not filter, a bad rule file or match
rem file) and 75 (another chaffer-inbound kept its lock) stop the script
rem before the tosser, since tossing then could pass mail unfiltered; the
rem log says what it was. It runs chaffer and chaffer-recover as CHAFFER and
rem RECOVER name them. Where CHAFFER_INBOUND is not set and there is no
rem chaffer-inbound.exe, the script says so and filters the loose packets
rem alone: the bundles reach the tosser unfiltered. Set but not found, it
rem stops the script before anything is touched, as a CHAFFER not found does.
rem CHAFFER_INBOUND=none filters the loose packets alone, without the note.
rem
rem Exit status: that of the tosser, or 1 when a packet was held, or when the
rem script stopped before the tosser.
setlocal EnableExtensions DisableDelayedExpansion
rem cmd looks for a command in the working directory first, and the tosser
rem runs in the inbound, where remote nodes name the files: not there.
set "NoDefaultCurrentDirectoryInExePath=1"

if not defined INBOUND set "INBOUND=C:\ftn\inbound"
if not defined RULES set "RULES=C:\ftn\chaffer.rules"
if not defined HOLD set "HOLD=%INBOUND%\hold"
if not defined LOG set "LOG=C:\ftn\chaffer.log"
if not defined TOSSER set "TOSSER=crashmail TOSS"
if not defined CHAFFER set "CHAFFER=chaffer.exe"
if not defined RECOVER set "RECOVER=chaffer-recover.exe"
set "inbound_given=1"
if not defined CHAFFER_INBOUND (
    set "CHAFFER_INBOUND=chaffer-inbound.exe"
    set "inbound_given="
)
if /i "%CHAFFER_INBOUND%"=="none" set "inbound_given="

rem Every path is taken from where the script was started, before the cd.
for %%I in ("%INBOUND%") do set "INBOUND=%%~fI"
for %%I in ("%RULES%") do set "RULES=%%~fI"
if not "%MATCH%"=="" for %%I in ("%MATCH%") do set "CHAFFER_MATCH=%%~fI"
for %%I in ("%HOLD%") do set "HOLD=%%~fI"
for %%I in ("%LOG%") do set "LOG=%%~fI"
if defined LOCK for %%I in ("%LOCK%") do set "LOCK=%%~fI"
set "here=%~dp0"
set "program=%CHAFFER%"
call :find
set "chaffer_found=%found%"
if defined found set "CHAFFER=%found%"
set "program=%RECOVER%"
call :find
set "recover_found=%found%"
set "inbound_found="
if /i "%CHAFFER_INBOUND%"=="none" goto found
set "program=%CHAFFER_INBOUND%"
call :find
set "inbound_found=%found%"
:found
rem A batch file would end this script unless it is called.
set "chaffer_run="
for %%I in ("%CHAFFER%") do if /i "%%~xI"==".cmd" set "chaffer_run=call"
for %%I in ("%CHAFFER%") do if /i "%%~xI"==".bat" set "chaffer_run=call"
set "recover_run="
for %%I in ("%RECOVER%") do if /i "%%~xI"==".cmd" set "recover_run=call"
for %%I in ("%RECOVER%") do if /i "%%~xI"==".bat" set "recover_run=call"
set "inbound_run="
for %%I in ("%CHAFFER_INBOUND%") do if /i "%%~xI"==".cmd" set "inbound_run=call"
for %%I in ("%CHAFFER_INBOUND%") do if /i "%%~xI"==".bat" set "inbound_run=call"

rem No "||" or "&&" after a command of cmd's own anywhere here: Wine's cmd,
rem which the tests run, takes them as if every such command succeeded and
rem failed at once; errorlevel and the files themselves tell instead.
if not exist "%INBOUND%\" (
    set "NOTE=there is no directory %INBOUND%; stopped"
    call :note
    exit /b 1
)
if not defined chaffer_found (
    set "NOTE=there is no %CHAFFER%; stopped"
    call :note
    exit /b 1
)
if defined inbound_given if not defined inbound_found (
    set "NOTE=there is no %CHAFFER_INBOUND%, which CHAFFER_INBOUND names; stopped"
    call :note
    exit /b 1
)
cd /d "%INBOUND%"
rem The hook finds the same name for the same directory.
if not defined LOCK set "LOCK=%CD%.lock"
call :no_error
mkdir "%LOCK%" 2>nul
if not errorlevel 1 goto locked
if not exist "%LOCK%\" (
    set "NOTE=cannot make the lock %LOCK%; stopped"
    call :note
    exit /b 1
)
set "since=an unknown time"
if exist "%LOCK%\owner" set /p since=<"%LOCK%\owner"
set "NOTE=another toss.cmd holds the lock %LOCK%, taken %since%; if none runs, remove it; stopped"
call :note
exit /b 1
:locked
>"%LOCK%\owner" echo.%DATE% %TIME%

set "status=1"
if defined inbound_found goto whole
if /i "%CHAFFER_INBOUND%"=="none" goto loose
set "NOTE=there is no %CHAFFER_INBOUND%: the loose packets are filtered, the bundles reach the tosser unfiltered"
call :note
:loose
if not defined recover_found (
    set "NOTE=there is no %RECOVER%: what a killed run of chaffer leaves is only found, not put right"
    call :note
)
call :recover
if errorlevel 1 goto done

set "held=0"
for %%F in (*.pkt) do (
    set "pkt=%%F"
    call :one
    if errorlevel 1 goto done
)

goto toss

rem The whole inbound by chaffer-inbound; only its 0 lets the tosser run.
:whole
set "held=0"
if defined recover_found set "CHAFFER_RECOVER=%recover_found%"
%inbound_run% "%inbound_found%" "%INBOUND%" "%RULES%" >>"%LOG%" 2>&1
set "ran=%errorlevel%"
if "%ran%"=="0" goto toss
set "NOTE=chaffer-inbound ended with status %ran% on %INBOUND% (see %LOG%); stopped before the tosser"
if "%ran%"=="1" set "NOTE=chaffer-inbound could not filter all of %INBOUND% (see %LOG%); stopped before the tosser"
if "%ran%"=="75" set "NOTE=another chaffer-inbound kept %INBOUND% (see %LOG%); stopped before the tosser"
call :note
goto done

:toss
rem A tosser that calls chaffer-hook.cmd per packet: the hook must not wait
rem for the lock that this script holds for it.
set "CHAFFER_LOCK_HELD=%LOCK%"
rem In a cmd of its own: a batch file that ends by exit ends only that one,
rem and its exit status comes back whole.
cmd /s /c "%TOSSER%"
set "status=%errorlevel%"
if "%status%"=="0" set "status=%held%"

:done
rmdir /s /q "%LOCK%" 2>nul
exit /b %status%

rem chaffer over the packet in pkt; fails when the script must stop.
:one
rem *.pkt finds a longer extension too, by the short name Windows gives it.
if /i not "%pkt:~-4%"==".pkt" exit /b 0
%chaffer_run% "%CHAFFER%" ".\%pkt%" "%RULES%" >>"%LOG%" 2>&1
set "ran=%errorlevel%"
if "%ran%"=="0" goto ran
set "why=chaffer could not filter %pkt% (see %LOG%)"
if "%ran%"=="2" set "why=%pkt% is damaged (see %LOG%)"
if "%ran%"=="1" goto refused
if "%ran%"=="2" goto refused
set "NOTE=chaffer ended with status %ran% on %pkt%; stopped"
call :note
call :recover
exit /b 1
:refused
rem Gone since the listing: nothing to hold.
if not exist ".\%pkt%" goto ran
call :hold
if errorlevel 1 exit /b 1
set "held=1"
:ran
rem A temporary file that chaffer could not delete, as its message in the
rem log says: the run stands.
call :leftover
if errorlevel 1 exit /b 0
call :recover
exit /b %errorlevel%

rem Moves the packet in pkt to HOLD under a name not taken there.
:hold
set "target=%HOLD%\%pkt%"
set "n=0"
:hold_name
if not exist "%target%" goto hold_move
set /a n+=1
set "target=%HOLD%\%pkt%.%n%"
goto hold_name
:hold_move
if not exist "%HOLD%\" mkdir "%HOLD%" 2>nul
move ".\%pkt%" "%target%" >nul 2>&1
if exist ".\%pkt%" goto hold_failed
if not exist "%target%" goto hold_failed
set "NOTE=%why%; held as %target%"
call :note
exit /b 0
:hold_failed
set "NOTE=%why%, and it cannot be held; stopped before the tosser"
call :note
exit /b 1

rem Puts right what a killed run left in the inbound; fails when the script
rem must stop. Without chaffer-recover a leftover stops it.
:recover
if not defined recover_found goto recover_none
%recover_run% "%recover_found%" "%INBOUND%" >>"%LOG%" 2>&1
set "recovered=%errorlevel%"
if "%recovered%"=="0" exit /b 0
set "NOTE=chaffer-recover ended with status %recovered% on %INBOUND%; stopped"
if "%recovered%"=="1" set "NOTE=chaffer-recover left files in %INBOUND% to the sysop (see %LOG%); stopped"
call :note
exit /b 1
:recover_none
call :leftover
if errorlevel 1 exit /b 0
set "NOTE=%INBOUND%\%leftover% is left from an interrupted run; restore it (see chaffer(1)); stopped"
call :note
exit /b 1

rem Finds a temporary file that a run left behind: a T, two letters, a dot
rem and three more. Its name goes to leftover.
:leftover
for %%T in (T??.???) do (
    set "leftover=%%T"
    call :temp_name
    if not errorlevel 1 exit /b 0
)
exit /b 1
:temp_name
if "%leftover:~6,1%"=="" exit /b 1
if not "%leftover:~7%"=="" exit /b 1
if not "%leftover:~3,1%"=="." exit /b 1
rem The # keeps the variable defined when every letter is gone.
set "letters=#%leftover:~1,2%%leftover:~4%"
for %%L in (A B C D E F G H I J K L M N O P Q R S T U V W X Y Z) do call set "letters=%%letters:%%L=%%"
if not "%letters%"=="#" exit /b 1
exit /b 0

rem The full path of the program named in program, or nothing where there is
rem none, in found.
:find
set "found="
set "bare="
for %%I in ("%program%") do if "%%~nxI"=="%%~I" set "bare=1"
if defined bare goto find_bare
for %%I in ("%program%") do if exist "%%~fI" set "found=%%~fI"
exit /b 0
:find_bare
if exist "%here%%program%" set "found=%here%%program%"
if defined found exit /b 0
for %%I in ("%program%") do set "found=%%~$PATH:I"
exit /b 0

rem Sets errorlevel 0, which a command of cmd's own may leave as it was when
rem it succeeds.
:no_error
exit /b 0

rem A note in the log has the shape of chaffer's report lines: a line end
rem first, then the time stamp (here as Windows writes the date and time).
rem The sysop gets it on the error stream too. The text is in NOTE, printed
rem as it is, whatever a file name holds.
:note
setlocal EnableDelayedExpansion
>>"!LOG!" echo.
>>"!LOG!" <nul set /p "=%DATE% %TIME% toss.cmd !NOTE!"
>&2 echo.toss.cmd: !NOTE!
endlocal
exit /b 0
