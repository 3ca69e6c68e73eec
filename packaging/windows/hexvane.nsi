; The Windows installer with pages (welcome, licence, folder, finish), made
; with NSIS beside the silent MSI. They are one product: the same files,
; Start-menu entry, .hex menu entries, PATH entry and one uninstall entry;
; this one upgrades an installation made by the MSI (removing it first) and
; the MSI refuses to install over this one's, each with a message; neither
; goes back to an older version.
;
; makensis -DVERSION=0.1.0 -DSTAGE=<the program's folder> -DICON=<hexvane.ico>
;          -DOUTFILE=<setup.exe> -DUNINSTALL_LIST=<uninstall-files.nsh> hexvane.nsi
; (build.sh; the list names every installed file and folder, for the uninstaller.)
; Silent: setup.exe /S [/D=FOLDER]; its uninstaller: uninstall.exe /S.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include WordFunc.nsh
!include FileFunc.nsh
!include StrFunc.nsh
!include WinMessages.nsh
${StrRep}
${UnStrRep}

!define PRODUCT "Hexvane"
!define UPGRADE_CODE "{FEDF517F-E465-41E2-BDDB-10A4E66209DD}"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Hexvane"
!define ENVIRONMENT_KEY "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

Name "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\${PRODUCT}"
InstallDirRegKey HKLM "Software\${PRODUCT}" "InstallDir"
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "The Hexvane developers"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "Copyright (c) 2026 The Hexvane developers, MIT licence"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\hexvane.exe"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${STAGE}/LICENSE.txt"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Var Previous    ; the version installed now, if any ("msi {CODE}" for the MSI's)
Var PreviousDir ; where the setup program installed it

Function .onInit
    SetRegView 64
    ; Installed by this setup program: upgraded in place, never downgraded.
    ReadRegStr $Previous HKLM "Software\${PRODUCT}" "SetupVersion"
    ${If} $Previous != ""
        ${VersionCompare} "$Previous" "${VERSION}" $0
        ${If} $0 == 1
            MessageBox MB_ICONSTOP "A newer version of Hexvane ($Previous) is already installed." /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
        ReadRegStr $PreviousDir HKLM "Software\${PRODUCT}" "InstallDir"
        StrCpy $INSTDIR $PreviousDir
    ${EndIf}
    ; Installed by the MSI: the same rule, the MSI removed before the files go in.
    System::Call 'msi::MsiEnumRelatedProductsW(w "${UPGRADE_CODE}", i 0, i 0, w .r1) i .r0'
    ${If} $0 == 0
        System::Call 'msi::MsiGetProductInfoW(w r1, w "VersionString", w .r2, *i ${NSIS_MAX_STRLEN}) i .r0'
        ${VersionCompare} "$2" "${VERSION}" $0
        ${If} $0 == 1
            MessageBox MB_ICONSTOP "A newer version of Hexvane ($2) is already installed." /SD IDOK
            SetErrorLevel 2
            Quit
        ${EndIf}
        StrCpy $Previous "msi $1"
    ${EndIf}
FunctionEnd

Section "Hexvane"
    SetRegView 64
    ${If} $Previous != ""
        StrCpy $0 $Previous 4
        ${If} $0 == "msi "
            StrCpy $1 $Previous "" 4
            DetailPrint "Removing Hexvane installed by its MSI ($1)"
            ExecWait '"$SYSDIR\msiexec.exe" /x $1 /qn' $0
            ${If} $0 != 0
                MessageBox MB_ICONSTOP "The Hexvane installed by its MSI could not be removed (msiexec exit $0)." /SD IDOK
                SetErrorLevel 3
                Quit
            ${EndIf}
        ${ElseIf} ${FileExists} "$PreviousDir\uninstall.exe"
            ; The old version's own list of its files; _? keeps it from
            ; copying itself away, so it is waited for. Into the same folder,
            ; the PATH entry stays.
            DetailPrint "Removing Hexvane $Previous"
            ${If} $PreviousDir == $INSTDIR
                ExecWait '"$PreviousDir\uninstall.exe" /S /KEEPPATH _?=$PreviousDir'
            ${Else}
                ExecWait '"$PreviousDir\uninstall.exe" /S _?=$PreviousDir'
            ${EndIf}
            Delete "$PreviousDir\uninstall.exe"
            RMDir "$PreviousDir"
        ${EndIf}
    ${EndIf}

    SetOutPath "$INSTDIR"
    File /r "${STAGE}/*"
    WriteUninstaller "$INSTDIR\uninstall.exe"

    CreateShortcut "$SMPROGRAMS\Hexvane.lnk" "$INSTDIR\hexvane.exe" "" "$INSTDIR\hexvane.exe" 0

    WriteRegStr HKLM "Software\${PRODUCT}" "InstallDir" "$INSTDIR"
    WriteRegStr HKLM "Software\${PRODUCT}" "SetupVersion" "${VERSION}"

    ; .hex files: "Open with Hexvane", as the MSI writes it.
    WriteRegStr HKLM "Software\Classes\Hexvane.HexFile" "" "Intel HEX file"
    WriteRegStr HKLM "Software\Classes\Hexvane.HexFile\DefaultIcon" "" '"$INSTDIR\hexvane.exe",0'
    WriteRegStr HKLM "Software\Classes\Hexvane.HexFile\shell\open" "" "Open with Hexvane"
    WriteRegStr HKLM "Software\Classes\Hexvane.HexFile\shell\open\command" "" '"$INSTDIR\hexvane.exe" "%1"'
    WriteRegStr HKLM "Software\Classes\.hex\OpenWithProgids" "Hexvane.HexFile" "Hexvane"
    WriteRegStr HKLM "Software\Classes\SystemFileAssociations\.hex\shell\Hexvane" "" "Open with Hexvane"
    WriteRegStr HKLM "Software\Classes\SystemFileAssociations\.hex\shell\Hexvane\command" "" '"$INSTDIR\hexvane.exe" "%1"'
    WriteRegStr HKLM "Software\Classes\Applications\hexvane.exe" "FriendlyAppName" "Hexvane"
    WriteRegStr HKLM "Software\Classes\Applications\hexvane.exe\SupportedTypes" ".hex" "Hexvane"
    WriteRegStr HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\hexvane.exe" "" "$INSTDIR\hexvane.exe"

    ; The folder at the end of the system PATH, once.
    ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
    ${StrRep} $1 "$0;" "$INSTDIR;" ""
    ${If} $1 == "$0;"
        WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$0;$INSTDIR"
        SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
    ${EndIf}

    ; The one uninstall entry.
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Hexvane"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "The Hexvane developers"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "Comments" "Loads firmware into a PIC microcontroller through its serial bootloader"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\hexvane.exe",0'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
    WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
    WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
    SetRegView 64
    ; The files this version installed, by name: a folder chosen by hand may
    ; hold other things.
    !include "${UNINSTALL_LIST}"
    Delete "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Delete "$SMPROGRAMS\Hexvane.lnk"

    DeleteRegKey HKLM "Software\Classes\Hexvane.HexFile"
    DeleteRegValue HKLM "Software\Classes\.hex\OpenWithProgids" "Hexvane.HexFile"
    DeleteRegKey /ifempty HKLM "Software\Classes\.hex\OpenWithProgids"
    DeleteRegKey /ifempty HKLM "Software\Classes\.hex"
    DeleteRegKey HKLM "Software\Classes\SystemFileAssociations\.hex\shell\Hexvane"
    DeleteRegKey HKLM "Software\Classes\Applications\hexvane.exe"
    DeleteRegKey HKLM "Software\Microsoft\Windows\CurrentVersion\App Paths\hexvane.exe"

    ; An upgrade runs this with /KEEPPATH: the new version keeps the entry.
    ClearErrors
    ${un.GetOptions} $CMDLINE "/KEEPPATH" $0
    ${If} ${Errors}
        ReadRegStr $0 HKLM "${ENVIRONMENT_KEY}" "Path"
        ${UnStrRep} $1 "$0" ";$INSTDIR" ""
        ${If} $1 != $0
            WriteRegExpandStr HKLM "${ENVIRONMENT_KEY}" "Path" "$1"
            SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=2000
        ${EndIf}
    ${EndIf}

    DeleteRegKey HKLM "Software\${PRODUCT}"
    DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
