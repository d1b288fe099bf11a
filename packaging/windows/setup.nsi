; The Windows setup program: installs Pistavolo PC for every user of the PC into Program Files (and nowhere
; else: a folder there is writable by administrators only) with the portable package's layout, adds the Start menu entry, an optional desktop shortcut and the inbound firewall
; rules, and registers an uninstaller. Built by packaging/windows/make-packages, which passes:
;   STAGE    the folder laid out as the zip (Pistavolo-PC.exe, pistavolo-bridge.exe, _internal\...)
;   VERSION  the program's version, MAJOR.MINOR.PATCH
;   ICON     the program's .ico
;   OUTFILE  the setup program to write
; Silent install: Pistavolo-PC-setup-x64.exe /S   Silent uninstall: "...\uninstall.exe" /S

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma

!include "MUI2.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"
!include "WinMessages.nsh"

!ifndef STAGE | VERSION | ICON | OUTFILE
  !error "STAGE, VERSION, ICON and OUTFILE are passed by make-packages"
!endif

!define PRODUCT "Pistavolo PC"
!define PUBLISHER "Pistavolo"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\PistavoloPC"
!define WINDOW_CLASS "PistavoloPCWindow"
; The hidden window by which a running standalone bridge takes the end of the session.
!define BRIDGE_WINDOW_CLASS "PistavoloBridgeWindow"
!define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
; Restart Manager's way of asking a program to close for an installer: an end of session that names the program.
!define ENDSESSION_CLOSEAPP 0x00000001
!define FIREWALL_RULE "Pistavolo PC"
; The port both programs listen on unless it is taken or the bridge is told otherwise; for another port the
; program's own firewall check offers the rule it needs.
!define PORT 8787

; With a certificate the uninstaller is signed too, as makensis writes it into the setup program.
!ifdef SIGN_COMMAND
  !uninstfinalize '"${SIGN_COMMAND}" "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
RequestExecutionLevel admin
ShowInstDetails show
ShowUninstDetails show
BrandingText "${PRODUCT} ${VERSION}"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_DIRECTORYPAGE_TEXT_TOP "${PRODUCT} se instala dentro de la carpeta de programas ($PROGRAMFILES64), donde solo un administrador puede cambiar sus archivos."
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "Abrir ${PRODUCT}"
!define MUI_FINISHPAGE_RUN_FUNCTION RunAsDesktopUser

!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileDescription" "Instalador de ${PRODUCT}"
VIAddVersionKey /LANG=${LANG_SPANISH} "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SPANISH} "LegalCopyright" "© ${PUBLISHER}"
VIAddVersionKey /LANG=${LANG_SPANISH} "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=${LANG_SPANISH} "FileVersion" "${VERSION}"


; Asks a running Pistavolo PC of this session to close as at the end of a Windows session (its orderly stop, no
; confirmation box), and so every standalone bridge of this session started from the install folder, waits for
; them, and gives up the installation or removal while either program still runs (a bridge of another user's
; session, say), before any file is replaced.
!macro CLOSE_RUNNING_PROGRAM un
; Sends the end of the session to every bridge window whose process runs the installed pistavolo-bridge.exe;
; each answers once its orderly stop is done.
Function ${un}CloseRunningBridges
  StrCpy $3 0
  ${Do}
    FindWindow $3 "${BRIDGE_WINDOW_CLASS}" "" 0 $3
    ${If} $3 = 0
      ${Break}
    ${EndIf}
    StrCpy $4 0
    StrCpy $6 ""
    System::Call 'user32::GetWindowThreadProcessId(p r3, *i .r4)'
    System::Call 'kernel32::OpenProcess(i ${PROCESS_QUERY_LIMITED_INFORMATION}, i 0, i r4) p .r5'
    ${If} $5 <> 0
      System::Call 'kernel32::QueryFullProcessImageNameW(p r5, i 0, w .r6, *i ${NSIS_MAX_STRLEN})'
      System::Call 'kernel32::CloseHandle(p r5)'
    ${EndIf}
    ${If} $6 == "$INSTDIR\pistavolo-bridge.exe"
      DetailPrint "Cerrando pistavolo-bridge…"
      SendMessage $3 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} /TIMEOUT=5000
      SendMessage $3 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} /TIMEOUT=10000
    ${EndIf}
  ${Loop}
FunctionEnd

; $R0: 1 when the file $R1 exists and a running program holds it.
Function ${un}FileInUse
  StrCpy $R0 0
  ${If} ${FileExists} "$R1"
    ClearErrors
    FileOpen $R2 "$R1" a
    ${If} ${Errors}
      StrCpy $R0 1
    ${Else}
      FileClose $R2
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${un}CloseRunningProgram
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 <> 0
    DetailPrint "Cerrando ${PRODUCT}…"
    SendMessage $0 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} /TIMEOUT=5000
    SendMessage $0 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} /TIMEOUT=10000
  ${EndIf}
  ; The windows go first; a program's file stays locked until its process has ended.
  StrCpy $1 0
  ${Do}
    Call ${un}CloseRunningBridges
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 = 0
      StrCpy $R1 "$INSTDIR\Pistavolo-PC.exe"
      Call ${un}FileInUse
      StrCpy $R3 $R0
      StrCpy $R1 "$INSTDIR\pistavolo-bridge.exe"
      Call ${un}FileInUse
      ${If} $R0$R3 == "00"
        ${Break}
      ${EndIf}
    ${EndIf}
    ${If} $1 >= 40
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} sigue abierto. Ciérrelo (también la ventana de comandos de pistavolo-bridge, si la hay, aunque sea de otro usuario de este PC) y pulse Reintentar." \
        /SD IDCANCEL IDRETRY retry
      SetErrorLevel 2
      Abort "${PRODUCT} sigue abierto."
      retry:
      StrCpy $1 0
    ${EndIf}
    Sleep 250
    IntOp $1 $1 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING_PROGRAM ""
!insertmacro CLOSE_RUNNING_PROGRAM "un."

; $0: 1 when $INSTDIR, written out in full, lies inside the 64-bit Program Files folder, whose permissions let
; only administrators change what is installed there. Anywhere else a folder's permissions may let every user
; replace the programs or the pages that the management page runs.
Function InsideProgramFiles
  System::Call 'kernel32::GetFullPathNameW(w "$INSTDIR", i ${NSIS_MAX_STRLEN}, w .r1, p 0) i .r2'
  StrCpy $3 "$PROGRAMFILES64\"
  StrLen $4 $3
  StrCpy $5 $1 $4
  StrCpy $0 0
  ${If} $5 == $3
  ${AndIf} $2 > $4
    StrCpy $0 1
  ${EndIf}
FunctionEnd

; A folder outside Program Files cannot be chosen: the Next button stays disabled.
Function .onVerifyInstDir
  Call InsideProgramFiles
  ${If} $0 <> 1
    Abort
  ${EndIf}
FunctionEnd

; The finish page's "Abrir": Explorer, the shell of the user at the desktop, starts the program, so that it runs
; as that user, unelevated, and not with this setup's administrator token.
Function RunAsDesktopUser
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\Pistavolo-PC.exe"'
FunctionEnd

; Runs netsh from the system folder, never through PATH; its window stays hidden.
!macro NETSH arguments
  nsExec::Exec '"$SYSDIR\netsh.exe" ${arguments}'
  Pop $0
  DetailPrint "netsh: $0"
!macroend

Section "${PRODUCT}" SectionProgram
  SectionIn RO
  SetShellVarContext all
  ; A silent install's /D= and an earlier install's folder pass no directory page.
  Call InsideProgramFiles
  ${If} $0 <> 1
    MessageBox MB_OK|MB_ICONSTOP "${PRODUCT} solo se instala dentro de $PROGRAMFILES64." /SD IDOK
    SetErrorLevel 2
    Abort "${PRODUCT} solo se instala dentro de $PROGRAMFILES64."
  ${EndIf}
  Call CloseRunningProgram

  SetOutPath "$INSTDIR"
  ; The pages of an older version go whole, so that none of its files is left beside the new ones.
  RMDir /r "$INSTDIR\_internal"
  File "${STAGE}\Pistavolo-PC.exe"
  File "${STAGE}\pistavolo-bridge.exe"
  File /r "${STAGE}\_internal"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Pistavolo-PC.exe" "" "$INSTDIR\Pistavolo-PC.exe" 0

  ; Spectators reach the program on the venue network, which Windows calls public or private (a domain network is
  ; an office's, not a venue's): TCP on the program's port only, as the program's own firewall fix allows it. Rules
  ; Windows added for these programs (a block rule after "Cancel" in its firewall question wins over any allow
  ; rule) go first.
  DetailPrint "Reglas del cortafuegos de Windows"
  !insertmacro NETSH 'advfirewall firewall delete rule name=all dir=in program="$INSTDIR\Pistavolo-PC.exe"'
  !insertmacro NETSH 'advfirewall firewall delete rule name=all dir=in program="$INSTDIR\pistavolo-bridge.exe"'
  !insertmacro NETSH 'advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\Pistavolo-PC.exe" protocol=TCP localport=${PORT} profile=private,public enable=yes'
  !insertmacro NETSH 'advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\pistavolo-bridge.exe" protocol=TCP localport=${PORT} profile=private,public enable=yes'

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\Pistavolo-PC.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "Acceso directo en el escritorio" SectionDesktop
  SetShellVarContext all
  CreateShortCut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\Pistavolo-PC.exe" "" "$INSTDIR\Pistavolo-PC.exe" 0
SectionEnd

Section "Uninstall"
  SetShellVarContext all
  Call un.CloseRunningProgram

  DetailPrint "Reglas del cortafuegos de Windows"
  !insertmacro NETSH 'advfirewall firewall delete rule name="${FIREWALL_RULE}"'

  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  Delete "$INSTDIR\Pistavolo-PC.exe"
  Delete "$INSTDIR\pistavolo-bridge.exe"
  RMDir /r "$INSTDIR\_internal"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
