@echo off
rem toss.cmd - filter every packet that the mailer brought, loose or in
rem bundles, into the tosser's own inbound, then run the tosser: toss.sh for
rem Windows.
rem
rem Two folders, never one: the mailer writes INBOUND, the tosser reads
rem TOSSDIR. chaffer-inbound.exe (see chaffer-inbound(1)) takes every packet
rem out of INBOUND, the packets inside bundles too, filters it and moves it
rem into TOSSDIR under a fresh name; nothing else ever goes there. So the
rem tosser sees filtered mail alone, and mail that arrives while a round runs
rem waits in INBOUND, never for the tosser. Set the tosser's inbound to
rem TOSSDIR in its own configuration (crashmail: INBOUND in crashmail.prefs;
rem hpt: ProtInbound in the fidoconfig).
rem
rem Set these in the environment, or change the defaults below:
rem   INBOUND  the mailer's inbound, where mail arrives (binkd's "inbound")
rem   TOSSDIR  the tosser's inbound: made when missing; on INBOUND's drive,
rem            and neither INBOUND nor inside it
rem   RULES    the rule file, see chaffer-rules(5)
rem   MATCH    the match file, see chaffer-match(5) (default: empty, none);
rem            passed on as CHAFFER_MATCH to every program the script runs,
rem            the tosser too
rem   QUARANTINE  where killed mail goes, see chaffer(1) (default: empty,
rem            none); passed on as CHAFFER_QUARANTINE, outside INBOUND
rem   HELD     where a bundle goes that cannot be passed (default: empty,
rem            chaffer-inbound's own INBOUND\.chaffer-inbound\held)
rem   LOG      chaffer-inbound's report lines and this script's notes are
rem            appended here; its folder must be there
rem   TOSSER   the command line that tosses TOSSDIR, run from there once at
rem            the end
rem   CHAFFER_INBOUND  the chaffer-inbound program
rem   LOCK     the lock that keeps a second instance out, a folder
rem            (default: INBOUND\.toss.lock)
rem Relative paths are taken from where the script was started, MATCH's too,
rem and a folder given with a backslash at its end is that folder. A program
rem named without a folder is the one beside this script, else the first
rem along PATH. With MATCH or QUARANTINE empty the script sets none of its
rem own: a CHAFFER_MATCH or CHAFFER_QUARANTINE that it was started with
rem passes unchanged, so make that one an absolute path.
rem
rem The tosser runs only after a round that ended with status 0: every packet
rem filtered, or damaged and passed on as it came for the tosser's own
rem bad-packet handling, or a bundle held. Every other end stops the script
rem before the tosser, with a note: chaffer-inbound's 1 (something needs the
rem sysop: a packet it could not filter stays in INBOUND\.chaffer-inbound\
rem for the next round; a bad rule file or match file), its 75 (another
rem chaffer-inbound kept INBOUND), a log that cannot be written, no
rem chaffer-inbound.exe. No mail is lost by a stop: what was not filtered is
rem still in INBOUND, and TOSSDIR holds filtered mail alone.
rem
rem One instance runs at a time: the lock is the folder LOCK, and a second
rem instance, started while it is there, stops at once with a note and
rem touches nothing. The script removes it when it ends; a script that is
rem itself killed (Ctrl+C, a closed window, a crash) leaves it behind, and
rem every later instance stops, naming the time the lock was taken. Remove
rem it once you are sure that no toss.cmd runs. It lies inside INBOUND, which
rem the script's user may write whatever else it may not; its name begins
rem with a dot, which chaffer-inbound passes over.
rem
rem Exit status: that of the tosser, or 1 when the script stopped before it.
setlocal EnableExtensions DisableDelayedExpansion
rem cmd looks for a command in the working directory first: not there.
set "NoDefaultCurrentDirectoryInExePath=1"

if not defined INBOUND set "INBOUND=C:\ftn\inbound"
if not defined TOSSDIR set "TOSSDIR=C:\ftn\toss"
if not defined RULES set "RULES=C:\ftn\chaffer.rules"
if not defined LOG set "LOG=C:\ftn\chaffer.log"
if not defined TOSSER set "TOSSER=crashmail SETTINGS C:\ftn\crashmail.prefs TOSS"
if not defined CHAFFER_INBOUND set "CHAFFER_INBOUND=chaffer-inbound.exe"

rem Every path is taken from where the script was started.
set "name=INBOUND"
call :folder
set "name=TOSSDIR"
call :folder
for %%I in ("%RULES%") do set "RULES=%%~fI"
if not "%MATCH%"=="" for %%I in ("%MATCH%") do set "CHAFFER_MATCH=%%~fI"
if "%QUARANTINE%"=="" goto quarantine_done
set "name=QUARANTINE"
call :folder
set "CHAFFER_QUARANTINE=%QUARANTINE%"
:quarantine_done
set "held_option="
if not defined HELD goto held_done
set "name=HELD"
call :folder
set held_option=-H "%HELD%"
:held_done
for %%I in ("%LOG%") do set "LOG=%%~fI"
if not defined LOCK set "LOCK=%INBOUND%\.toss.lock"
set "name=LOCK"
call :folder
set "here=%~dp0"
set "program=%CHAFFER_INBOUND%"
call :find
rem A batch file would end this script unless it is called.
set "inbound_run="
for %%I in ("%found%") do if /i "%%~xI"==".cmd" set "inbound_run=call"
for %%I in ("%found%") do if /i "%%~xI"==".bat" set "inbound_run=call"

rem The log's folder is not made: a name mistyped would put the log where
rem no one reads it. A redirection that fails runs nothing, and cmd leaves
rem errorlevel as it was, 0 among others; so the log is tried first.
for %%I in ("%LOG%") do set "log_dir=%%~dpI"
if not exist "%log_dir%" (
    set "SAY=there is no folder %log_dir% for the log %LOG%; stopped"
    call :say
    exit /b 1
)
set "logged="
(set "logged=1") >>"%LOG%"
if not defined logged (
    set "SAY=cannot write the log %LOG%; stopped"
    call :say
    exit /b 1
)
rem No "||" or "&&" after a command of cmd's own anywhere here: Wine's cmd,
rem which the tests run, takes them as if every such command succeeded and
rem failed at once; errorlevel and the files themselves tell instead.
if not exist "%INBOUND%\" (
    set "NOTE=there is no folder %INBOUND%; stopped"
    call :note
    exit /b 1
)
if not defined found (
    set "NOTE=there is no %CHAFFER_INBOUND%; stopped"
    call :note
    exit /b 1
)
if not exist "%TOSSDIR%\" mkdir "%TOSSDIR%" 2>nul
if not exist "%TOSSDIR%\" (
    set "NOTE=there is no toss folder %TOSSDIR%, and it cannot be made; stopped"
    call :note
    exit /b 1
)
rem A quarantine that is not there would stop every round before it began:
rem said as what it is, with the variable that names it, whether QUARANTINE
rem set it or the script was started with it.
if not defined CHAFFER_QUARANTINE goto quarantine_there
if exist "%CHAFFER_QUARANTINE%\" goto quarantine_there
set "NOTE=there is no quarantine folder %CHAFFER_QUARANTINE% (CHAFFER_QUARANTINE): make it, or set QUARANTINE to one; nothing is filtered or tossed until then; stopped"
call :note
exit /b 1
:quarantine_there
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
rem Should the log fail all the same, chaffer-inbound does not run and
rem errorlevel keeps this, a status that it never gives.
call :not_run
%inbound_run% "%found%" -t "%TOSSDIR%" %held_option% "%INBOUND%" "%RULES%" >>"%LOG%" 2>&1
set "filtered=%errorlevel%"
if "%filtered%"=="9009" (
    set "NOTE=chaffer-inbound did not run (can %LOG% be written?); stopped before the tosser"
    call :note
    goto done
)
if "%filtered%"=="0" goto toss
set "NOTE=chaffer-inbound ended with status %filtered% on %INBOUND% (see %LOG%); stopped before the tosser"
if "%filtered%"=="1" set "NOTE=chaffer-inbound could not filter all of %INBOUND% (see %LOG%); stopped before the tosser"
if "%filtered%"=="75" set "NOTE=another chaffer-inbound kept %INBOUND% (see %LOG%); stopped before the tosser"
call :note
goto done

:toss
cd /d "%TOSSDIR%"
rem In a cmd of its own: a batch file that ends by exit ends only that one,
rem and its exit status comes back whole.
cmd /s /c "%TOSSER%"
set "status=%errorlevel%"

:done
rmdir /s /q "%LOCK%" 2>nul
exit /b %status%

rem Makes the folder in the variable that name names a full path, without a
rem backslash at its end: "C:\ftn\inbound\" would reach a program as
rem C:\ftn\inbound" with the quote escaped. A drive's root keeps its
rem backslash and gets a dot after it.
:folder
call set "folder=%%%name%%%"
for %%I in ("%folder%") do set "folder=%%~fI"
if "%folder:~-1%"=="\" if not "%folder:~-2,1%"==":" set "folder=%folder:~0,-1%"
if "%folder:~-1%"=="\" set "folder=%folder%."
set "%name%=%folder%"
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

rem Sets the errorlevel that cmd itself gives a command it cannot run.
:not_run
exit /b 9009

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

rem The same on the error stream alone, for a log that cannot be written;
rem the text is in SAY.
:say
setlocal EnableDelayedExpansion
>&2 echo.toss.cmd: !SAY!
endlocal
exit /b 0
