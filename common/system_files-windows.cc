// The file-system seam on Windows: files opened by CreateFileW with every kind of sharing (a rewrite renames over
// a file another node holds open and locked), handed on as C runtime descriptors. Paths are UTF-8, "/" or "\\".
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/dos_files.h"
#include "common/system_files.h"
#include "common/wide_text-windows.h"

std::wstring Wide(std::string_view text) {
  if (text.empty()) return L"";
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8(std::wstring_view text) {
  if (text.empty()) return "";
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length > 0 ? length : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), length, nullptr, nullptr);
  return narrow;
}

std::string SystemMessageText(unsigned long error) {
  wchar_t* text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message = text ? Utf8(text) : "system error " + std::to_string(error);
  LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.')) {
    message.pop_back();
  }
  return message;
}

namespace {

// The errno that tells callers what they test for; the rest read as input/output errors.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      return EPIPE;
    default:
      return EIO;
  }
}

bool Failed() {
  errno = ErrnoOf(GetLastError());
  return false;
}

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A handle on what is at path itself, for its identity or its removal.
HANDLE OpenForInfo(const std::string& path, DWORD access) {
  return CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                     nullptr);
}

}  // namespace

int OpenFile(const std::string& path, FileAccess access, FileCreate create, int /*mode*/) {
  DWORD rights = GENERIC_READ;
  int flags = _O_BINARY | _O_NOINHERIT;
  switch (access) {
    case FileAccess::Read:
      flags |= _O_RDONLY;
      break;
    case FileAccess::ReadWrite:
      rights |= GENERIC_WRITE;
      flags |= _O_RDWR;
      break;
    // Appending by the system: each write goes to the end, whoever else appends meanwhile.
    case FileAccess::Append:
      rights = FILE_APPEND_DATA | SYNCHRONIZE;
      flags |= _O_WRONLY | _O_APPEND;
      break;
    // Read access lets LockFileEx lock the handle too; still no FILE_WRITE_DATA, so the system keeps appending.
    case FileAccess::ReadAppend:
      rights = GENERIC_READ | FILE_APPEND_DATA | SYNCHRONIZE;
      flags |= _O_RDWR | _O_APPEND;
      break;
  }
  DWORD disposition = OPEN_EXISTING;
  switch (create) {
    case FileCreate::Never:
      break;
    case FileCreate::IfAbsent:
      disposition = OPEN_ALWAYS;
      break;
    case FileCreate::New:
      disposition = CREATE_NEW;
      break;
    case FileCreate::Empty:
      disposition = CREATE_ALWAYS;
      break;
  }
  const HANDLE handle =
      CreateFileW(Wide(path).c_str(), rights, kShareAll, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    Failed();
    // A directory refuses to open as a file with "access denied", which would send the sysop after permissions.
    if (errno == EACCES && PathKind(path) == "a directory") errno = EISDIR;
    return -1;
  }
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
  if (fd < 0) {
    CloseHandle(handle);
    errno = EMFILE;
  }
  return fd;
}

std::string PathKind(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? "a directory" : "";
}

bool CloseFile(int fd) { return _close(fd) == 0; }

bool OpenFileKind(int fd, std::string* kind, int64_t* size) {
  const HANDLE handle = HandleOf(fd);
  BY_HANDLE_FILE_INFORMATION info = {};
  switch (GetFileType(handle)) {
    case FILE_TYPE_DISK:
      if (!GetFileInformationByHandle(handle, &info)) return Failed();
      *kind = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? "a directory" : "";
      *size = static_cast<int64_t>((uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
      return true;
    case FILE_TYPE_CHAR:
      *kind = "a character device";
      break;
    case FILE_TYPE_PIPE:
      *kind = "a pipe or socket";
      break;
    default:
      *kind = "of an unknown type";
      break;
  }
  *size = 0;
  return true;
}

unsigned FileModeBits(int /*fd*/) { return 0100644; }  // an ordinary file, rw-r--r-- where the receiver has modes

int64_t ReadFileAt(int fd, uint64_t offset, char* buffer, size_t count) {
  // An offset given with the read leaves the handle's own position alone, as pread does.
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  DWORD got = 0;
  const DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
  if (ReadFile(HandleOf(fd), buffer, want, &got, &at)) return got;
  if (GetLastError() == ERROR_HANDLE_EOF) return 0;
  Failed();
  return -1;
}

int64_t WriteFileSome(int fd, const char* bytes, size_t count) {
  const unsigned want = count > 0x40000000 ? 0x40000000 : static_cast<unsigned>(count);
  return _write(fd, bytes, want);
}

bool FlushFileToDisk(int fd) { return FlushFileBuffers(HandleOf(fd)) || Failed(); }

bool FlushFileData(int fd) { return FlushFileToDisk(fd); }  // Windows flushes a file's data and its size together

bool RenameOver(const std::string& from, const std::string& to) {
  // POSIX semantics (Windows 10 1607 and later, on NTFS) replace a file that is open elsewhere, as rename does;
  // where the system has no such rename, MoveFileExW replaces a file that nobody holds open.
  const HANDLE source = OpenForInfo(from, DELETE | SYNCHRONIZE);
  if (source != INVALID_HANDLE_VALUE) {
    const std::wstring target = Wide(to);
    std::string buffer(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t), '\0');
    auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    rename->Flags = 0x1 /*FILE_RENAME_FLAG_REPLACE_IF_EXISTS*/ | 0x2 /*FILE_RENAME_FLAG_POSIX_SEMANTICS*/;
    rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(rename->FileName, target.data(), rename->FileNameLength);
    constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
    const bool renamed =
        SetFileInformationByHandle(source, kFileRenameInfoEx, rename, static_cast<DWORD>(buffer.size()));
    CloseHandle(source);
    if (renamed) return true;
  }
  // Another node reading the file for a moment holds it open: the replace is tried again for a while.
  constexpr int kTries = 200;
  for (int tried = 1;; ++tried) {
    if (MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) || tried == kTries) break;
    Sleep(10);
  }
  return Failed();
}

bool RenameToNewName(const std::string& from, const std::string& to) {
  // Without MOVEFILE_REPLACE_EXISTING a name that is taken refuses the move (ERROR_ALREADY_EXISTS: EEXIST).
  return MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_WRITE_THROUGH) || Failed();
}

void FlushDirectory(const std::string& /*directory*/) {}  // MOVEFILE_WRITE_THROUGH, or NTFS's own journal

void KeepPermissionsOf(const std::string& /*path*/, int /*fd*/) {}  // the folder's ACL is inherited by the new file

bool RemoveFile(const std::string& path) {
  // POSIX semantics free the name at once even while the file is open (another node may be about to make it anew);
  // DeleteFileW frees it when the last handle closes.
  const HANDLE handle = OpenForInfo(path, DELETE);
  if (handle != INVALID_HANDLE_VALUE) {
    BY_HANDLE_FILE_INFORMATION info = {};
    if (GetFileInformationByHandle(handle, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
      CloseHandle(handle);
      errno = EISDIR;
      return false;
    }
    struct {
      DWORD flags;
    } disposition = {0x1 /*FILE_DISPOSITION_FLAG_DELETE*/ | 0x2 /*FILE_DISPOSITION_FLAG_POSIX_SEMANTICS*/};
    constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
    const bool removed = SetFileInformationByHandle(handle, kFileDispositionInfoEx, &disposition, sizeof disposition);
    CloseHandle(handle);
    if (removed) return true;
  }
  return DeleteFileW(Wide(path).c_str()) || Failed();
}

bool MakeDirectory(const std::string& path) { return CreateDirectoryW(Wide(path).c_str(), nullptr) || Failed(); }

bool MayWrite(const std::string& path) { return _waccess(Wide(path).c_str(), 2) == 0; }

bool MayRun(const std::string& path) {
  const PathStatus status = StatusOf(path);
  errno = status.error;
  return status.file;
}

std::string SystemErrorText(int error_number) { return strerror(error_number); }

int64_t ProcessId() { return GetCurrentProcessId(); }

namespace {

bool StartsWithDrive(std::string_view path) {
  return path.size() >= 2 && (path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z' && path[1] == ':';
}

}  // namespace

bool IsAbsolutePath(std::string_view path) {
  const bool drive = path.size() >= 3 && StartsWithDrive(path) && (path[2] == '\\' || path[2] == '/');
  return drive || (!path.empty() && (path[0] == '\\' || path[0] == '/'));
}

size_t LastPathSeparator(std::string_view path) {
  const size_t separator = path.find_last_of("/\\");
  // "C:DOOR32.SYS" is the file in drive C's current directory: the colon ends its folder part.
  return separator == std::string_view::npos && StartsWithDrive(path) ? 1 : separator;
}

std::string_view PathSeparatorsText() { return "\"\\\" or \"/\""; }

PathStatus StatusOf(const std::string& path) {
  PathStatus status;
  WIN32_FILE_ATTRIBUTE_DATA data = {};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
    status.error = ErrnoOf(GetLastError());
    // As on POSIX, a file where a folder of the path should be is "not a directory", not a missing one.
    for (size_t at = path.find_first_of("/\\", 1); status.error == ENOENT && at != std::string::npos;
         at = path.find_first_of("/\\", at + 1)) {
      if (StatusOf(path.substr(0, at)).file) status.error = ENOTDIR;
    }
    return status;
  }
  status.directory = data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
  status.file = !status.directory && !(data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE);
  status.size = static_cast<int64_t>((uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
  // FILETIME counts 100 ns from 1601.
  constexpr int64_t kFrom1601To1970 = 11'644'473'600LL * 10'000'000;
  const int64_t ticks =
      static_cast<int64_t>((uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32) | data.ftLastWriteTime.dwLowDateTime);
  status.modified_ns = (ticks - kFrom1601To1970) * 100;
  return status;
}

int64_t WallClockNs() {
  FILETIME now = {};
  GetSystemTimePreciseAsFileTime(&now);
  constexpr int64_t kFrom1601To1970 = 11'644'473'600LL * 10'000'000;
  return (static_cast<int64_t>((uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime) - kFrom1601To1970) * 100;
}

bool RemoveTree(const std::string& path, std::string* why) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(Wide(path)), ec);
  if (!ec) return true;
  *why = ec.message();
  return false;
}

// Windows has no symbolic links to nothing that a sysop would leave in the door's place; a reparse point whose
// target is gone opens as "not found", which is what it is.
bool IsLinkToNothing(const std::string& /*path*/) { return false; }

bool NothingAt(const std::string& path) {
  if (GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}
