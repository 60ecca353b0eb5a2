@echo off
rem chaffer-hook.cmd PACKET - chaffer-hook.sh for Windows: run chaffer on one
rem packet from the packet's own directory, so that the temporary file lies
rem on the packet's drive.
rem
rem For a tosser's per-packet hook that calls COMMAND FILE, the command is
rem   C:\chaffer\chaffer-hook.cmd
rem and from binkd's configuration, as soon as a packet has arrived:
rem   exec "!cmd /c C:\\chaffer\\chaffer-hook.cmd *F" *.pkt *.PKT
rem That line reaches the loose packets alone: the packets inside bundles
rem (*.mo0, *.tu1, ...) only toss.cmd filters, through chaffer-inbound.exe,
rem so run that from binkd instead, after the session:
rem   exec "cmd /c C:\\chaffer\\toss.cmd" *.pkt *.PKT *.su? *.mo? *.tu? *.we? *.th? *.fr? *.sa?
rem
rem CHAFFER_RULES names the rule file, CHAFFER_MATCH the match file (see
rem chaffer-match(5); unset or empty, none), CHAFFER_LOG a log to append the
rem report lines to (default: standard output and the error stream), CHAFFER
rem the program (a batch file as well, run by call): named without a
rem directory, the one beside the hook, else the first along PATH, looked
rem for before the hook changes to the packet's directory, so that no file
rem there is ever run. A relative CHAFFER_MATCH is made absolute before
rem that change too. The exit status is chaffer's:
rem 0 after a complete run, 2 when the packet is damaged and exactly as it
rem was, for the tosser's own handling of bad packets, 1 when chaffer could
rem not filter it for any other reason (a bad rule file, a full disk): the
rem packet is as it was, and tossed so its spam would pass. 0 too when the
rem packet is gone by the time chaffer comes to it. The packet goes to
rem chaffer as .\NAME.
rem
rem The hook takes the lock of toss.cmd for the packet's directory (see
rem there), so that toss.cmd never sees a run of the hook's half done, and
rem waits for it while toss.cmd or another hook holds it: CHAFFER_LOCK names
rem it (default: the directory's path with .lock appended). After
rem CHAFFER_LOCK_WAIT seconds (21600, six hours) the hook gives up and says
rem so, with status 1 and the packet as it was. Under toss.cmd, called by its
rem tosser, the hook finds the lock held for it and goes ahead.
setlocal EnableExtensions DisableDelayedExpansion
rem cmd looks for a command in the working directory first: not in the
rem inbound, where remote nodes name the files.
set "NoDefaultCurrentDirectoryInExePath=1"
set "RULES=%CHAFFER_RULES%"
set "LOG=%CHAFFER_LOG%"
set "LOCK=%CHAFFER_LOCK%"
set "WAIT=%CHAFFER_LOCK_WAIT%"
if not defined RULES set "RULES=C:\ftn\chaffer.rules"
if not defined CHAFFER set "CHAFFER=chaffer.exe"
if not defined WAIT set "WAIT=21600"

if "%~1"=="" (
    echo usage: %~nx0 PACKET>&2
    exit /b 1
)
for %%I in ("%RULES%") do set "RULES=%%~fI"
if not "%CHAFFER_MATCH%"=="" for %%I in ("%CHAFFER_MATCH%") do set "CHAFFER_MATCH=%%~fI"
if defined LOG for %%I in ("%LOG%") do set "LOG=%%~fI"
set "found="
set "bare="
for %%I in ("%CHAFFER%") do if "%%~nxI"=="%%~I" set "bare=1"
if not defined bare for %%I in ("%CHAFFER%") do if exist "%%~fI" set "found=%%~fI"
if defined bare if exist "%~dp0%CHAFFER%" set "found=%~dp0%CHAFFER%"
if defined bare if not defined found for %%I in ("%CHAFFER%") do set "found=%%~$PATH:I"
if defined LOCK for %%I in ("%LOCK%") do set "LOCK=%%~fI"

set "packet=%~nx1"
if not defined found (
    set "SAY=there is no %CHAFFER%; %packet% left as it was"
    call :say
    exit /b 1
)
set "CHAFFER=%found%"
if not exist "%~dp1" (
    echo chaffer-hook.cmd: there is no directory %~dp1>&2
    exit /b 1
)
cd /d "%~dp1"
if not defined LOCK set "LOCK=%CD%.lock"
set "took="
if /i "%CHAFFER_LOCK_HELD%"=="%LOCK%" goto run
set "waited=0"
:lock
rem No "&&" after mkdir: Wine's cmd, which the tests run, takes it as if
rem every such command succeeded; errorlevel tells instead.
call :no_error
mkdir "%LOCK%" 2>nul
if not errorlevel 1 goto locked
if not exist "%LOCK%\" (
    set "SAY=cannot make the lock %LOCK%; %packet% left as it was"
    call :say
    exit /b 1
)
if %waited% geq %WAIT% goto lock_held
rem A second's wait that every Windows has.
ping -n 2 127.0.0.1 >nul 2>&1
set /a waited+=1
goto lock
:lock_held
set "since=an unknown time"
if exist "%LOCK%\owner" set /p since=<"%LOCK%\owner"
set "SAY=the lock %LOCK%, taken %since%, is still held after %WAIT% seconds;"
set "SAY=%SAY% if no toss.cmd runs, remove it; %packet% left as it was"
call :say
exit /b 1
:locked
>"%LOCK%\owner" echo.%DATE% %TIME%
set "took=1"

:run
rem A batch file would end this script unless it is called.
set "run="
for %%I in ("%CHAFFER%") do if /i "%%~xI"==".cmd" set "run=call"
for %%I in ("%CHAFFER%") do if /i "%%~xI"==".bat" set "run=call"
if defined LOG (
    %run% "%CHAFFER%" ".\%packet%" "%RULES%" >>"%LOG%" 2>&1
) else (
    %run% "%CHAFFER%" ".\%packet%" "%RULES%"
)
set "status=%errorlevel%"
if "%status%"=="1" if not exist ".\%packet%" set "status=0"
if defined took rmdir /s /q "%LOCK%" 2>nul
exit /b %status%

rem Sets errorlevel 0, which a successful mkdir may leave as it was.
:no_error
exit /b 0

rem To the error stream, and to the log in the shape of chaffer's lines. The
rem text is in SAY, printed as it is, whatever a file name holds.
:say
setlocal EnableDelayedExpansion
>&2 echo.chaffer-hook.cmd: !SAY!
if defined LOG (
    >>"!LOG!" echo.
    >>"!LOG!" <nul set /p "=%DATE% %TIME% chaffer-hook.cmd !SAY!"
)
endlocal
exit /b 0
