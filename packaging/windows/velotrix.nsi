; The Windows installer: per user, no administrator rights. Installs the program with what it keeps
; beside itself, a Start-menu entry and the "velotrix" link scheme under the user's own classes,
; and an uninstaller that takes all of it away again.
;
; makensis -DVERSION=0.1.5 -DSOURCE=<folder with velotrix.exe and tunnel\> -DLICENSE=<LICENSE> -DOUTFILE=<setup.exe> velotrix.nsi

; A 64-bit installer for a 64-bit program (and Wine without its 32-bit half can run it).
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user

!ifndef VERSION
  !error "VERSION is not set"
!endif
!ifndef SOURCE
  !error "SOURCE is not set"
!endif
!ifndef LICENSE
  !error "LICENSE is not set"
!endif
!ifndef OUTFILE
  !define OUTFILE "velotrix-setup-${VERSION}.exe"
!endif

!define APP "Velotrix"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velotrix"
!define SCHEME_KEY "Software\Classes\velotrix"
; Where the program's "Start Velotrix at login" switch puts its value, and where Task Manager marks it disabled.
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define STARTUP_APPROVED_KEY "Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"

Name "${APP}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\${APP}"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show

VIProductVersion "${VERSION}.0"
VIAddVersionKey "ProductName" "${APP}"
VIAddVersionKey "ProductVersion" "${VERSION}"
VIAddVersionKey "FileVersion" "${VERSION}"
VIAddVersionKey "FileDescription" "${APP} installer"
VIAddVersionKey "LegalCopyright" "Copyright (c) 2026 Velotrix, released under the MIT licence"

; The licence is shown before anything is installed: a host can read what this program may do.
LicenseData "${LICENSE}"
Page license
Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

Section "Install"
  SetShellVarContext current
  SetOutPath "$INSTDIR"
  File "${SOURCE}\velotrix.exe"
  !if /FileExists "${SOURCE}\cloudflared.exe"
    File "${SOURCE}\cloudflared.exe"
  !endif
  File "/oname=LICENSE.txt" "${LICENSE}"
  SetOutPath "$INSTDIR\tunnel"
  File "${SOURCE}\tunnel\*.py"
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortCut "$SMPROGRAMS\${APP}.lnk" "$INSTDIR\velotrix.exe"

  ; The link scheme: sign-in callbacks and shared links open the running program.
  WriteRegStr HKCU "${SCHEME_KEY}" "" "URL:Velotrix"
  WriteRegStr HKCU "${SCHEME_KEY}" "URL Protocol" ""
  WriteRegStr HKCU "${SCHEME_KEY}\DefaultIcon" "" '"$INSTDIR\velotrix.exe",0'
  WriteRegStr HKCU "${SCHEME_KEY}\shell\open\command" "" '"$INSTDIR\velotrix.exe" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Velotrix"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\velotrix.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Delete "$SMPROGRAMS\${APP}.lnk"
  ; Only what the installer put there: the user's data lives in the application data folder.
  Delete "$INSTDIR\velotrix.exe"
  Delete "$INSTDIR\cloudflared.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\tunnel\*.py"
  RMDir "$INSTDIR\tunnel"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; The scheme is removed only while it still opens this copy.
  ReadRegStr $0 HKCU "${SCHEME_KEY}\shell\open\command" ""
  StrCmp $0 '"$INSTDIR\velotrix.exe" "%1"' 0 +2
    DeleteRegKey HKCU "${SCHEME_KEY}"
  ; Likewise the start at login, so no login tries to start a program that is gone.
  ReadRegStr $0 HKCU "${RUN_KEY}" "${APP}"
  StrCmp $0 '"$INSTDIR\velotrix.exe" --hidden' 0 +3
    DeleteRegValue HKCU "${RUN_KEY}" "${APP}"
    DeleteRegValue HKCU "${STARTUP_APPROVED_KEY}" "${APP}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
