; The Windows installer: a per-user install that needs no administrator.
;   makensis -DVERSION=0.1.10 -DEXE=<qbagent.exe> -DOUTFILE=<setup.exe> qbagent.nsi
; Silent use: setup.exe /S [/NOSTARTATLOGIN]; Uninstall.exe /S [/PURGE]
; (/PURGE also deletes the enrollment, %AppData%\quillbridge).
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
; The installer imports comctl32.dll, which is not a Known DLL: without a
; side-by-side binding in its manifest, a comctl32.dll downloaded into the
; same folder would be loaded in its place. The Common Controls 6 binding
; this adds takes the system's copy.
XPStyle on

!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "nsDialogs.nsh"
!include "WinMessages.nsh"

!define PRODUCT "Quillbridge Agent"
!define TRAY_WINDOW_CLASS "QuillbridgeAgentTray"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\QuillbridgeAgent"
; The preference the tray's "Start at login" item reads and writes.
!define PREFERENCE_KEY "Software\Quillbridge\Agent"
; What Windows starts at sign-in; the program itself exits at once when the
; preference is off, so the tray's menu item alone decides.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define RUN_VALUE "QuillbridgeAgent"

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails nevershow
ShowUninstDetails nevershow
VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${PRODUCT}"
VIAddVersionKey "FileDescription" "${PRODUCT} installer"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "CompanyName" "Quillbridge"
VIAddVersionKey "LegalCopyright" "Quillbridge"

Var startAtLogin
Var startAtLoginBox
Var trayWasRunning

Page custom optionsPage optionsPageLeave
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Function .onInit
  SetShellVarContext current
  StrCpy $startAtLogin 1
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/NOSTARTATLOGIN" $1
  ${IfNot} ${Errors}
    StrCpy $startAtLogin 0
  ${EndIf}
FunctionEnd

Function optionsPage
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateLabel} 0 0 100% 24u "${PRODUCT} ${VERSION} will be installed for you alone in $INSTDIR."
  Pop $0
  ${NSD_CreateCheckbox} 0 30u 100% 12u "&Start the agent when I sign in"
  Pop $startAtLoginBox
  ${If} $startAtLogin == 1
    ${NSD_Check} $startAtLoginBox
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function optionsPageLeave
  ${NSD_GetState} $startAtLoginBox $0
  ${If} $0 == ${BST_CHECKED}
    StrCpy $startAtLogin 1
  ${Else}
    StrCpy $startAtLogin 0
  ${EndIf}
FunctionEnd

; Asks a running tray to quit (the message its own Quit sends) and waits until
; the old program file is gone: the process may still be finishing its jobs'
; records after its window is gone, and its file cannot be deleted until the
; process has ended. The window is looked for on every round: a tray that was
; just started (at login, or by the upgrade before) has a process some moments
; before it has a window, and asking only once would leave it running.
!macro defineStopTray un
Function ${un}stopTray
  StrCpy $trayWasRunning 0
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${TRAY_WINDOW_CLASS}"
    ${If} $0 <> 0
      StrCpy $trayWasRunning 1
      SendMessage $0 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    ${EndIf}
    ${IfNot} ${FileExists} "$INSTDIR\qbagent.exe"
      ${Break}
    ${EndIf}
    Delete "$INSTDIR\qbagent.exe"
    ${IfNot} ${FileExists} "$INSTDIR\qbagent.exe"
      ${Break}
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 300
      MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} is still running; quit it from its tray icon and try again." /SD IDOK
      Abort
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro defineStopTray ""
!insertmacro defineStopTray "un."

Section "Install"
  SetShellVarContext current
  Call stopTray
  SetOutPath "$INSTDIR"
  File "/oname=qbagent.exe" "${EXE}"
  WriteUninstaller "$INSTDIR\Uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\qbagent.exe" "" "$INSTDIR\qbagent.exe" 0

  WriteRegDWORD HKCU "${PREFERENCE_KEY}" "StartAtLogin" $startAtLogin
  WriteRegStr HKCU "${RUN_KEY}" "${RUN_VALUE}" '"$INSTDIR\qbagent.exe" tray -autostart'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Quillbridge"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\qbagent.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  ; An upgrade brings back the tray it stopped.
  ${If} $trayWasRunning == 1
    Exec '"$INSTDIR\qbagent.exe"'
  ${EndIf}
SectionEnd

Function un.onInit
  SetShellVarContext current
FunctionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.stopTray
  Delete "$INSTDIR\qbagent.exe"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "${RUN_VALUE}"
  DeleteRegValue HKCU "${PREFERENCE_KEY}" "StartAtLogin"
  DeleteRegKey /ifempty HKCU "${PREFERENCE_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Quillbridge"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  ; The enrollment stays unless asked: reinstalling then needs no new token.
  ${GetParameters} $0
  ClearErrors
  ${GetOptions} $0 "/PURGE" $1
  ${IfNot} ${Errors}
    RMDir /r "$APPDATA\quillbridge"
  ${EndIf}
SectionEnd
