// The Bootleaf archive engine's public API: include this one header (or, as before,
// <bootleaf/archive/parcel.h>, which it includes). Link Bootleaf::archive, or what
// `pkg-config --libs bootleaf` names; <prefix>/include is the one include directory needed.
//
// What a caller may rely on:
// - Every declaration reached from here: TParcel's public members, TArchiveItem and
//   TArchiveChanges (writing), TArchiveReader and TEntryInfo (reading entries into memory),
//   TEntryReader and the format's readers, constants and method numbers (walking headers),
//   the event types, the exception classes with their fixed messages, the streams (TStream,
//   TMemoryStream, TBorrowedStream, TSumSink, TFileStream), TStringList and the Windows-1252
//   conversions. Headers of the tree that are not reached from here (the coders, the frame, the
//   platform backends) are the engine's own and may change at any time.
// - Ownership: the component holds no file, buffer or list between calls; streams and lists
//   passed in are borrowed for the call (for a TArchiveReader, for its life), the bytes of a
//   TArchiveItem are shared by the item. Handlers run synchronously, on the thread that called
//   the operation.
// - Threads: one TParcel (and the readers that borrow it) serves one thread at a time;
//   separate ones may run on separate threads at once.
// - Failures: every failure is an exception derived from bootleaf::Exception; nothing is
//   printed or logged. Archive damage derives from EDamagedData, a stop asked by a progress
//   handler is ECancelled.
// - Bytes: an archive written from the same inputs and settings is the same, byte for byte,
//   for every CompressionThreads count and on every host; FixedDosDateTime makes it the same
//   on every day.
// - Text: stored names and engine paths are Windows-1252 bytes ("\" or the host's separators
//   in paths); AnsiToUtf8 and Utf8ToAnsi convert at the edge.
#pragma once

#include "archive/archive_reader.h"
#include "archive/entry_reader.h"
#include "archive/exceptions.h"
#include "archive/format.h"
#include "archive/parcel.h"
#include "platform/codepage.h"
#include "platform/filesys.h"
#include "platform/stream.h"
