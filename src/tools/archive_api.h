// libarchive, loaded when the first archive is read (see dynload/dynload.h).
// The call sites use these wrappers under our own names; the types and
// constants still come from <archive.h> and <archive_entry.h>.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/types.h>

#include <cstddef>

#include "errors/errors.h"

namespace orvo::tools::libarchive {

// Loads libarchive once per process (safe from any thread). Every later call
// returns the same result; on failure: "failed to load libarchive: <reason>".
// The functions below require a successful Load().
Err Load();

struct archive* ReadNew();
int ReadFree(struct archive* a);
int SupportFilterGzip(struct archive* a);
int SupportFormatTar(struct archive* a);
int SupportFormatGnutar(struct archive* a);
int SupportFormatEmpty(struct archive* a);
int ReadOpenFd(struct archive* a, int fd, size_t block_size);
// Reads the archive from `read` (called with `client`), no open or close step.
int ReadOpen(struct archive* a, void* client, archive_read_callback* read);
int ReadNextHeader(struct archive* a, struct archive_entry** entry);
la_ssize_t ReadData(struct archive* a, void* buffer, size_t size);
// The entry's next stretch of data and where in the file it lies; the gaps
// between stretches are holes. ARCHIVE_EOF after the last one.
int ReadDataBlock(struct archive* a, const void** buffer, size_t* size, la_int64_t* offset);
int FilterCode(struct archive* a, int index);
const char* ErrorString(struct archive* a);
int Errno(struct archive* a);
// Sets the archive's error text (what a read callback's failure reports).
void SetError(struct archive* a, int error_number, const char* text);

const char* EntryPathname(struct archive_entry* entry);
const char* EntryHardlink(struct archive_entry* entry);
const char* EntrySymlink(struct archive_entry* entry);
mode_t EntryFiletype(struct archive_entry* entry);
mode_t EntryPerm(struct archive_entry* entry);
// The entry's size, or -1 when the header gives none.
la_int64_t EntrySize(struct archive_entry* entry);

}  // namespace orvo::tools::libarchive
