@echo off
rem The operator's commands (vellumgate doctor, status, login, refresh,
rem accounts) with the variables vellumgate.conf hands the program, so that
rem they see the files and find the CLIs a request does. Run it as the
rem account Apache runs as (the README, "A Windows node"), from a console:
rem   runas /user:%COMPUTERNAME%\vellumgate-svc "cmd /k C:\vellumgate\deploy\windows\operator.cmd doctor"
rem Keep the values below the same as the SetEnv lines of vellumgate.conf.
setlocal
set "BOT_PASSWORD_FILE=C:\ProgramData\vellumgate\password"
set "USERPROFILE=C:\vellumgate-home"
set "PATH=C:\copilot-cli;C:\Windows\System32;C:\Windows"
set "COPILOT_LOGIN_BIN=drevalin-copilot-login"
set "COPILOT_REFRESH_BIN=drevalin-copilot-refreshtoken"
set "VELLUMGATE_TOOL_TIMEOUT=30"
rem set "VELLUMGATE_AUDIT=eventlog"   (when vellumgate.conf sets it)
"C:\vellumgate\vellumgate.exe" %*
