; The Windows installer: kestrane-VERSION-setup.exe, made by scripts/package-windows with
;   makensis -INPUTCHARSET UTF8 -DVERSION=1.0.0.0 -DSTAGE=FOLDER -DICON=ICO -DOUTFILE=SETUP.EXE -DSIZE_KB=N kestrane.nsi
; STAGE holds what it installs: kestrane.exe, kestrane-query.exe, LICENSE.txt and README.txt.
; It installs for the current user only (no administrator rights) into %LOCALAPPDATA%\Programs\Kestrane,
; over an earlier version in place; /S installs silently. The uninstaller removes what the installer made
; and leaves the user's data: the history (%LOCALAPPDATA%\Kestrane), the watch list (%APPDATA%\Kestrane)
; and the proxy settings (the system's Internet settings).
; A 64-bit installer, as the programs are (Wine's 64-bit-only prefixes run it too).
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma
; The installed files get the time the package was made from, not the time they are installed.
SetDateSave on
; A file that cannot be replaced (the program is running) is never skipped: the user may retry or cancel;
; a silent install fails (status 2) rather than leave the old program under the new version's entry.
AllowSkipFiles off

!include MUI2.nsh

!define APP_NAME "川E违章查询"
!define PUBLISHER "Kestrane 开发者"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Kestrane"
!define SHORTCUT "$SMPROGRAMS\${APP_NAME}.lnk"

Name "${APP_NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Kestrane"
; Where an earlier version went, when it was installed into another folder.
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Kestrane ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductName" "${APP_NAME} (Kestrane)"
VIAddVersionKey /LANG=2052 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=2052 "LegalCopyright" "版权所有 © 2026 ${PUBLISHER}（MIT 许可证）"
VIAddVersionKey /LANG=2052 "FileDescription" "${APP_NAME} 安装程序"
VIAddVersionKey /LANG=2052 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=2052 "OriginalFilename" "kestrane-${VERSION}-setup.exe"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\kestrane.exe"
!define MUI_FINISHPAGE_RUN_TEXT "运行 ${APP_NAME}"

!insertmacro MUI_PAGE_LICENSE "${STAGE}\LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "SimpChinese"

; Jumps to the label running when FILE exists and cannot be opened for writing (a running program).
!macro CheckNotRunning FILE
  IfFileExists "${FILE}" 0 +5
    ClearErrors
    FileOpen $0 "${FILE}" a
    IfErrors running
    FileClose $0
!macroend

Section
  SetShellVarContext current
  ; Over an earlier version: its programs must not be running (nothing is replaced until they are closed).
  check:
  !insertmacro CheckNotRunning "$INSTDIR\kestrane.exe"
  !insertmacro CheckNotRunning "$INSTDIR\kestrane-query.exe"
  Goto replaceable
  running:
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "${APP_NAME} 正在运行，请关闭后重试。" /SD IDCANCEL IDRETRY check
    Abort
  replaceable:
  SetOutPath "$INSTDIR"
  File "${STAGE}\kestrane.exe"
  File "${STAGE}\kestrane-query.exe"
  File "${STAGE}\LICENSE.txt"
  File "${STAGE}\README.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "${SHORTCUT}" "$INSTDIR\kestrane.exe" "" "$INSTDIR\kestrane.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${APP_NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\kestrane.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" ${SIZE_KB}
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section Uninstall
  SetShellVarContext current
  ; A running program cannot be opened for writing (nor deleted): then nothing is removed.
  check:
  !insertmacro CheckNotRunning "$INSTDIR\kestrane.exe"
  !insertmacro CheckNotRunning "$INSTDIR\kestrane-query.exe"
  Goto removable
  running:
    MessageBox MB_RETRYCANCEL|MB_ICONSTOP "${APP_NAME} 正在运行，请关闭后重试。" /SD IDCANCEL IDRETRY check
    Abort
  removable:
  Delete "${SHORTCUT}"
  Delete "$INSTDIR\kestrane.exe"
  Delete "$INSTDIR\kestrane-query.exe"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\README.txt"
  ; The window's work files, should it have been ended before it could delete them.
  Delete "$INSTDIR\WZ.txt"
  Delete "$INSTDIR\time.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: whatever else the user put there stays.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
