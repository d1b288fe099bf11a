; The Windows setup program: installs Pistavolo PC for every user of the PC into Program Files with the
; portable package's layout, adds the Start menu entry, an optional desktop shortcut and the inbound firewall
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
; Restart Manager's way of asking a program to close for an installer: an end of session that names the program.
!define ENDSESSION_CLOSEAPP 0x00000001
!define FIREWALL_RULE "Pistavolo PC"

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
!define MUI_FINISHPAGE_RUN "$INSTDIR\Pistavolo-PC.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir ${PRODUCT}"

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
; confirmation box), waits for it, and gives up the installation or removal while the program still runs.
!macro CLOSE_RUNNING_PROGRAM un
Function ${un}CloseRunningProgram
  FindWindow $0 "${WINDOW_CLASS}"
  ${If} $0 <> 0
    DetailPrint "Cerrando ${PRODUCT}…"
    SendMessage $0 ${WM_QUERYENDSESSION} 0 ${ENDSESSION_CLOSEAPP} /TIMEOUT=5000
    SendMessage $0 ${WM_ENDSESSION} 1 ${ENDSESSION_CLOSEAPP} /TIMEOUT=10000
  ${EndIf}
  ; The window goes first; the program's file stays locked until its process has ended.
  StrCpy $1 0
  ${Do}
    FindWindow $0 "${WINDOW_CLASS}"
    ${If} $0 = 0
      ClearErrors
      FileOpen $2 "$INSTDIR\Pistavolo-PC.exe" a
      ${IfNot} ${Errors}
        FileClose $2
        ${Break}
      ${EndIf}
      ${IfNot} ${FileExists} "$INSTDIR\Pistavolo-PC.exe"
        ${Break}
      ${EndIf}
    ${EndIf}
    ${If} $1 >= 40
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION \
        "${PRODUCT} sigue abierto. Ciérrelo (también la ventana de comandos de pistavolo-bridge, si la hay) y pulse Reintentar." \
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

; Runs netsh from the system folder, never through PATH; its window stays hidden.
!macro NETSH arguments
  nsExec::Exec '"$SYSDIR\netsh.exe" ${arguments}'
  Pop $0
  DetailPrint "netsh: $0"
!macroend

Section "${PRODUCT}" SectionProgram
  SectionIn RO
  SetShellVarContext all
  Call CloseRunningProgram

  SetOutPath "$INSTDIR"
  ; The pages of an older version go whole, so that none of its files is left beside the new ones.
  RMDir /r "$INSTDIR\_internal"
  File "${STAGE}\Pistavolo-PC.exe"
  File "${STAGE}\pistavolo-bridge.exe"
  File /r "${STAGE}\_internal"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\Pistavolo-PC.exe" "" "$INSTDIR\Pistavolo-PC.exe" 0

  ; Spectators reach the program on the venue network whatever Windows calls that network. Rules Windows added
  ; for these programs (a block rule after "Cancel" in its firewall question wins over any allow rule) go first.
  DetailPrint "Reglas del cortafuegos de Windows"
  !insertmacro NETSH 'advfirewall firewall delete rule name=all dir=in program="$INSTDIR\Pistavolo-PC.exe"'
  !insertmacro NETSH 'advfirewall firewall delete rule name=all dir=in program="$INSTDIR\pistavolo-bridge.exe"'
  !insertmacro NETSH 'advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\Pistavolo-PC.exe" protocol=TCP profile=any enable=yes'
  !insertmacro NETSH 'advfirewall firewall add rule name="${FIREWALL_RULE}" dir=in action=allow program="$INSTDIR\pistavolo-bridge.exe" protocol=TCP profile=any enable=yes'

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
