/*
 * Calls libarchive through function pointers found at run time instead of linking against it. Load
 * fills one table of pointers, and each wrapper fetches that table through TheApi and passes its
 * arguments on. Load must succeed before any wrapper is called. A further function needs a field
 * in Api, an entry in Slots and a wrapper.
 */
#include "tools/archive_api.h"

#include "dynload/dynload.h"

namespace orvo::tools::libarchive {
namespace {

// The types come from the header's own declarations (decltype does not
// reference the functions, so nothing links against libarchive).
struct Api {
  // The fields start null and get their values through Slots.
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) support_format_tar = nullptr;
  decltype(&::archive_read_support_format_gnutar) support_format_gnutar = nullptr;
  decltype(&::archive_read_support_format_empty) support_format_empty = nullptr;
  decltype(&::archive_read_open_fd) read_open_fd = nullptr;
  decltype(&::archive_read_open) read_open = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data) read_data = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_filter_code) filter_code = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  // Not called errno, because that name is a macro.
  decltype(&::archive_errno) error_number = nullptr;
  // A variadic function: decltype keeps the "..." in the pointer type, which the call in SetError
  // needs.
  decltype(&::archive_set_error) set_error = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
  decltype(&::archive_entry_size_is_set) entry_size_is_set = nullptr;

  static constexpr const char* kWhat = "libarchive";
  // The soname of libarchive's stable ABI (the runtime package, not the -dev link).
  static constexpr const char* kSoname = "libarchive.so.13";

  // Ties each exported C name to its field. The compiler cannot check the string against the
  // field's type, so a name paired with the wrong field would be called with the wrong signature.
  std::vector<dynload::Symbol> Slots() {
    return {
        dynload::Slot("archive_read_new", read_new),
        dynload::Slot("archive_read_free", read_free),
        dynload::Slot("archive_read_support_filter_gzip", support_filter_gzip),
        dynload::Slot("archive_read_support_format_tar", support_format_tar),
        dynload::Slot("archive_read_support_format_gnutar", support_format_gnutar),
        dynload::Slot("archive_read_support_format_empty", support_format_empty),
        dynload::Slot("archive_read_open_fd", read_open_fd),
        dynload::Slot("archive_read_open", read_open),
        dynload::Slot("archive_read_next_header", read_next_header),
        dynload::Slot("archive_read_data", read_data),
        dynload::Slot("archive_read_data_block", read_data_block),
        dynload::Slot("archive_filter_code", filter_code),
        dynload::Slot("archive_error_string", error_string),
        dynload::Slot("archive_errno", error_number),
        dynload::Slot("archive_set_error", set_error),
        dynload::Slot("archive_entry_pathname", entry_pathname),
        dynload::Slot("archive_entry_hardlink", entry_hardlink),
        dynload::Slot("archive_entry_symlink", entry_symlink),
        dynload::Slot("archive_entry_filetype", entry_filetype),
        dynload::Slot("archive_entry_perm", entry_perm),
        dynload::Slot("archive_entry_size", entry_size),
        dynload::Slot("archive_entry_size_is_set", entry_size_is_set),
    };
  }
};

// Must name the same Library<Api> as Load, since that is the table Load fills.
Api& TheApi() { return dynload::Library<Api>::Table(); }

}  // namespace

Err Load() { return dynload::Library<Api>::Load(); }

// Null when memory runs out. The caller owns the result and gives it back through ReadFree.
struct archive* ReadNew() {
  return TheApi().read_new();
}
int ReadFree(struct archive* a) { return TheApi().read_free(a); }
// The Support calls decide what libarchive will recognise, so they come after ReadNew and before
// either open call.
int SupportFilterGzip(struct archive* a) { return TheApi().support_filter_gzip(a); }
int SupportFormatTar(struct archive* a) { return TheApi().support_format_tar(a); }
int SupportFormatGnutar(struct archive* a) { return TheApi().support_format_gnutar(a); }
int SupportFormatEmpty(struct archive* a) { return TheApi().support_format_empty(a); }
// libarchive does not close fd; that stays with the caller.
int ReadOpenFd(struct archive* a, int fd, size_t block_size) {
  return TheApi().read_open_fd(a, fd, block_size);
}
int ReadOpen(struct archive* a, void* client, archive_read_callback* read) {
  // The two nulls are the open and close callbacks. Nothing tells the client when reading is over,
  // so the caller releases it after ReadFree.
  return TheApi().read_open(a, client, nullptr, read, nullptr);
}
// The entry belongs to the archive and is reused by the next call, so copy any names needed for
// longer.
int ReadNextHeader(struct archive* a, struct archive_entry** entry) {
  return TheApi().read_next_header(a, entry);
}
// A negative result is an error code, so check the sign before using it as a length.
la_ssize_t ReadData(struct archive* a, void* buffer, size_t size) {
  return TheApi().read_data(a, buffer, size);
}
// The buffer is libarchive's own and holds good only until the next read on this archive.
int ReadDataBlock(struct archive* a, const void** buffer, size_t* size, la_int64_t* offset) {
  return TheApi().read_data_block(a, buffer, size, offset);
}
int FilterCode(struct archive* a, int index) { return TheApi().filter_code(a, index); }
// The text belongs to the archive: copy it before ReadFree.
const char* ErrorString(struct archive* a) { return TheApi().error_string(a); }
int Errno(struct archive* a) { return TheApi().error_number(a); }
void SetError(struct archive* a, int error_number, const char* text) {
  // Passing text as an argument keeps a percent sign in it, as in "bad 100%", from being read as a
  // format.
  TheApi().set_error(a, error_number, "%s", text);
}

const char* EntryPathname(struct archive_entry* entry) { return TheApi().entry_pathname(entry); }
// Null when the entry is not a hard link; EntrySymlink does the same for symbolic links.
const char* EntryHardlink(struct archive_entry* entry) { return TheApi().entry_hardlink(entry); }
const char* EntrySymlink(struct archive_entry* entry) { return TheApi().entry_symlink(entry); }
// With EntryPerm this splits the mode: for 0100755 it gives 0100000, a regular file, and EntryPerm
// gives 0755.
mode_t EntryFiletype(struct archive_entry* entry) { return TheApi().entry_filetype(entry); }
mode_t EntryPerm(struct archive_entry* entry) { return TheApi().entry_perm(entry); }
la_int64_t EntrySize(struct archive_entry* entry) {
  // Asking first keeps an entry with no stated size (-1) apart from an empty file (0).
  return TheApi().entry_size_is_set(entry) ? TheApi().entry_size(entry) : -1;
}

}  // namespace orvo::tools::libarchive
