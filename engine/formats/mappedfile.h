// A capture file mapped read-only, whose packets the store reads in place.
#pragma once

#include "packetstore.h"

#include <QString>

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <memory>

// The whole of a regular file mapped read-only; only the pages read become resident.
//
// A file cut short under the mapping would raise SIGBUS on the next read of a page past its new
// end, in whatever thread reads it. A process-wide handler (installed with the first mapping)
// turns such a fault inside a mapping into pages of zeros from the faulting page to the
// mapping's end and marks the mapping: the read goes on, no thread is stopped, and trouble()
// says so, so that the file can be refused with a message. Faults anywhere else go to the
// handler that was there before.
class MappedFile : public PacketStore::ExternalBytes
{
public:
    // Maps size bytes of fd (a regular file), keeping a descriptor of its own to tell a later
    // change; null where the file cannot be mapped.
    static std::shared_ptr<MappedFile> map(int fd, size_t size);
    ~MappedFile() override;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const uint8_t* data() const override { return base; }
    size_t size() const override { return length; }

    // Empty while the file holds what was mapped; else what happened to it, as a sentence part
    // after the file's name: cut short (a read past its new end saw zeros), or changed on disk.
    // A file that only grew at its end keeps what was mapped and is no trouble.
    QString trouble() const;
    // Whether a read past the file's end was turned into zeros.
    bool faulted() const;

    // The open's read is done: pages are read in as they are touched, in any order.
    void readDone();

    // Bytes of the mapping that are resident now (pages read so far and not yet dropped).
    size_t residentBytes() const;

private:
    MappedFile() = default;

    const uint8_t* base = nullptr;
    size_t length = 0;
    int fd = -1;
    int slot = -1;  // in the fault handler's table
    struct stat mappedStat {};
};

// The trouble of the mapped file a store reads its packets from, as a sentence naming path
// ("<path> was cut short while it was open: ..."); empty for a store of its own bytes or a
// mapped file that is fine.
QString mappedFileTrouble(const PacketStore& store, const QString& path);
