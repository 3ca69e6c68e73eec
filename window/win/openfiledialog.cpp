/*
 * Runs the system's file dialog modally and turns its outcome into an optional path. Setup is best
 * effort: a start folder that can't be resolved is skipped, while failure to create, show or read
 * the dialog returns nothing. COM must already be initialised on the calling thread, or creation
 * fails.
 */
#include "window/win/openfiledialog.h"

#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include <windows.h>

#include <knownfolders.h>
#include <shlobj.h>
#include <shobjidl.h>

namespace {

// Releases a COM interface when it goes out of scope.
template <typename T> struct Com
{
    T *p = nullptr;
    ~Com()
    {
        // Still null when the call meant to fill it failed, so there is nothing to release.
        if (p)
            p->Release();
    }
    T *operator->() const { return p; }
    void **out() { return reinterpret_cast<void **>(&p); }
};

// Borrows the string's own UTF-16 buffer; the pointer is valid only while text lives unchanged.
const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

} // namespace

std::optional<QString> ChooseFileToOpen(QWidget *owner, const QString &current,
                                        const QString &filterName, const QString &pattern)
{
    Com<IFileOpenDialog> dialog;
    if (FAILED(CoCreateInstance(CLSID_FileOpenDialog, nullptr, CLSCTX_INPROC_SERVER,
                                IID_IFileOpenDialog, dialog.out())))
        return std::nullopt;
    FILEOPENDIALOGOPTIONS options = 0;
    dialog->GetOptions(&options);
    // NOCHANGEDIR: the working folder is the program's, not the last one
    // browsed.
    dialog->SetOptions(options | FOS_FILEMUSTEXIST | FOS_PATHMUSTEXIST | FOS_FORCEFILESYSTEM |
                       FOS_NOCHANGEDIR);
    const COMDLG_FILTERSPEC types[] = {{wide(filterName), wide(pattern)}};
    dialog->SetFileTypes(1, types);

    Com<IShellItem> documents;
    if (SUCCEEDED(SHGetKnownFolderItem(FOLDERID_Documents, KF_FLAG_DEFAULT, nullptr,
                                       IID_IShellItem, documents.out())))
        dialog->SetDefaultFolder(documents.p);
    const QFileInfo file(current);
    // Only the folder must exist, not the file: C:/data/a.bin opens C:\data with a.bin filled in.
    // A bare name resolves against the working folder.
    if (!current.isEmpty() && file.absoluteDir().exists()) {
        const QString folder = QDir::toNativeSeparators(file.absolutePath());
        Com<IShellItem> item;
        if (SUCCEEDED(SHCreateItemFromParsingName(wide(folder), nullptr, IID_IShellItem,
                                                  item.out())))
            dialog->SetFolder(item.p);
        // The temporary name lives until this call returns.
        dialog->SetFileName(wide(file.fileName()));
    }

    const HWND parent = owner ? HWND(owner->window()->winId()) : nullptr;
    if (FAILED(dialog->Show(parent)))
        return std::nullopt; // cancelled, or the dialog could not be shown
    Com<IShellItem> result;
    if (FAILED(dialog->GetResult(&result.p)))
        return std::nullopt;
    wchar_t *path = nullptr;
    if (FAILED(result->GetDisplayName(SIGDN_FILESYSPATH, &path)))
        return std::nullopt;
    const QString chosen = QString::fromWCharArray(path);
    // The shell allocated path and the caller frees it, after the copy into chosen.
    CoTaskMemFree(path);
    return chosen;
}
