; The machine-wide Windows installer: for an administrator, into Program
; Files, with the agent registered as the QuillbridgeAgent service (automatic,
; delayed start; restarted after a crash) on the system-wide enrollment
; %ProgramData%\Quillbridge\agent.json.
;   makensis -DVERSION=0.1.10 -DEXE=<qbagent.exe> -DSERVICE_EXE=<qbagent-service.exe>
;            -DOUTFILE=<setup.exe> qbagent-machine.nsi
; Silent use:
;   setup.exe /S [/TOKEN=qbe_... | /TOKENFILE=<file>] [/SERVER=<API base URL>]
;             [/ACCOUNT=<account> (/PASSWORD=<password> | /PASSWORDFILE=<file>)]
;   Uninstall.exe /S [/PURGE]
; /TOKEN enrolls the machine unless it is enrolled already. The token and the
; password reach `qbagent enroll` and `qbagent-service install` through files
; (-token-file, -password-file) in the installer's private temporary folder,
; deleted at once, never on their command lines, which process auditing
; records; /TOKENFILE and /PASSWORDFILE keep them off this installer's command
; line too. /ACCOUNT runs the service under that account instead of
; LocalSystem, with "Log on as a service" and access to the data folder; an
; upgrade without /ACCOUNT keeps the account the service has. /PURGE also
; deletes the enrollment and logs (%ProgramData%\Quillbridge). An upgrade
; stops the service, replaces the programs, keeps the enrollment and starts
; the service again.
Unicode true
Target amd64-unicode
RequestExecutionLevel admin
SetCompressor /SOLID lzma
; As for the per-user installer: the system's comctl32.dll, never one beside
; the installer.
XPStyle on

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "x64.nsh"
!include "StrFunc.nsh"
${StrStr}
${StrTok}

!define PRODUCT "Quillbridge Agent"
!define SERVICE "QuillbridgeAgent"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillbridgeAgentMachine"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} machine-wide installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Quillbridge"
VIAddVersionKey "LegalCopyright" "Quillbridge"

Var token
Var tokenfile
Var server
Var account
Var password
Var passwordfile

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The value of the option `name` ("/SERVER=") in `params`, up to the next
; space, or empty. Not GetOptions: it ends a value at its first "/", which
; cuts a URL short.
!macro optionValue params name out
  ${StrStr} ${out} ${params} ${name}
  ${If} ${out} != ""
    StrLen $R9 ${name}
    StrCpy ${out} ${out} "" $R9
    ${StrTok} ${out} ${out} " " "0" "1"
  ${EndIf}
!macroend

Function .onInit
  SetShellVarContext all
  SetRegView 64
  ${GetParameters} $0
  !insertmacro optionValue $0 "/TOKEN=" $token
  !insertmacro optionValue $0 "/SERVER=" $server
  !insertmacro optionValue $0 "/ACCOUNT=" $account
  !insertmacro optionValue $0 "/PASSWORD=" $password
  !insertmacro optionValue $0 "/TOKENFILE=" $tokenfile
  !insertmacro optionValue $0 "/PASSWORDFILE=" $passwordfile
  ClearErrors
FunctionEnd

; Stops the service and waits until its program file can be replaced: the
; process may still be ending after the Manager reports it stopped.
!macro defineStopService un
Function ${un}stopService
  nsExec::Exec '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $0
  StrCpy $1 0
  ${Do}
    ${IfNot} ${FileExists} "$INSTDIR\qbagent-service.exe"
      ${Break}
    ${EndIf}
    Delete "$INSTDIR\qbagent-service.exe"
    ${IfNot} ${FileExists} "$INSTDIR\qbagent-service.exe"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 600
      MessageBox MB_OK|MB_ICONSTOP "The ${SERVICE} service does not stop; stop it and try again." /SD IDOK
      Abort
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro defineStopService ""
!insertmacro defineStopService "un."

; Writes the secret `value` to `file` in the installer's temporary folder
; (the administrator's own, deleted when the installer ends) and clears it.
!macro secretFile value file
  InitPluginsDir
  FileOpen $R8 "${file}" w
  FileWrite $R8 ${value}
  FileClose $R8
  StrCpy ${value} ""
!macroend

Section "Install"
  SetShellVarContext all
  SetRegView 64
  Call stopService
  SetOutPath "$INSTDIR"
  File "/oname=qbagent.exe" "${EXE}"
  File "/oname=qbagent-service.exe" "${SERVICE_EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"

  ; Registering the service first secures %ProgramData%\Quillbridge (or
  ; refuses a folder someone else made), so the enrollment is written only
  ; into a folder that is the administrators'.
  ${If} $account != ""
    ${If} $password != ""
      !insertmacro secretFile $password "$PLUGINSDIR\password"
      StrCpy $passwordfile "$PLUGINSDIR\password"
    ${EndIf}
    ${If} $passwordfile != ""
      nsExec::ExecToStack '"$INSTDIR\qbagent-service.exe" install -account "$account" -password-file "$passwordfile"'
    ${Else}
      nsExec::ExecToStack '"$INSTDIR\qbagent-service.exe" install -account "$account"'
    ${EndIf}
  ${Else}
    ; No account keeps the one an installed service has (LocalSystem for a
    ; new one).
    nsExec::ExecToStack '"$INSTDIR\qbagent-service.exe" install'
  ${EndIf}
  Pop $0
  Pop $1
  Delete "$PLUGINSDIR\password"
  ${If} $0 != 0
    MessageBox MB_OK|MB_ICONSTOP "The ${SERVICE} service could not be set up: $1" /SD IDOK
    SetErrorLevel 3
    Abort
  ${EndIf}

  ; An enrolled machine keeps its enrollment.
  ${If} $token != ""
    !insertmacro secretFile $token "$PLUGINSDIR\token"
    StrCpy $tokenfile "$PLUGINSDIR\token"
  ${EndIf}
  ${If} $tokenfile != ""
  ${AndIfNot} ${FileExists} "$APPDATA\Quillbridge\agent.json"
    ${If} $server != ""
      nsExec::Exec '"$INSTDIR\qbagent.exe" enroll -token-file "$tokenfile" -server "$server" -config "$APPDATA\Quillbridge\agent.json"'
    ${Else}
      nsExec::Exec '"$INSTDIR\qbagent.exe" enroll -token-file "$tokenfile" -config "$APPDATA\Quillbridge\agent.json"'
    ${EndIf}
    Pop $0
    Delete "$PLUGINSDIR\token"
    ${If} $0 != 0
      MessageBox MB_OK|MB_ICONEXCLAMATION "Enrollment failed; enroll later with: qbagent enroll -config $\"$APPDATA\Quillbridge\agent.json$\" -token-file <file holding qbe_...>" /SD IDOK
      SetErrorLevel 4
    ${Else}
      ; The new enrollment carries the administrator's entry: secured like
      ; the rest of the folder (and the service's account let in again).
      nsExec::ExecToStack '"$INSTDIR\qbagent-service.exe" install'
      Pop $0
      Pop $1
      ${If} $0 != 0
        MessageBox MB_OK|MB_ICONSTOP "The enrollment could not be secured: $1" /SD IDOK
        SetErrorLevel 3
        Abort
      ${EndIf}
    ${EndIf}
  ${EndIf}
  Delete "$PLUGINSDIR\token"

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT} (service)"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Quillbridge"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qbagent.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; Not enrolled yet: the service would only stop again for want of an
  ; enrollment; it starts at the next boot or by hand once there is one.
  ${If} ${FileExists} "$APPDATA\Quillbridge\agent.json"
    nsExec::Exec '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $0
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext all
  SetRegView 64
FunctionEnd

Section "Uninstall"
  SetShellVarContext all
  SetRegView 64
  nsExec::Exec '"$INSTDIR\qbagent-service.exe" uninstall'
  Pop $0
  Call un.stopService
  Delete "$INSTDIR\qbagent.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  ; The enrollment and logs stay unless asked: reinstalling then needs no
  ; new token.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    RMDir /r "$APPDATA\Quillbridge"
  ${EndIf}
SectionEnd
