// Mapping capture files read-only, and keeping a file cut short under its mapping from
// stopping the process with SIGBUS.
#include "mappedfile.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace {

// The mappings the fault handler knows: lock-free slots, read from the handler. A slot is
// free while its base is 0.
struct Slot {
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> length{0};
    std::atomic<bool> faulted{false};
};
constexpr int kSlots = 64;
Slot slots[kSlots];
uintptr_t pageSize = 4096;
struct sigaction previous {};
std::once_flag installed;

void passOn(int signal, siginfo_t* info, void* context)
{
    if ((previous.sa_flags & SA_SIGINFO) && previous.sa_sigaction) {
        previous.sa_sigaction(signal, info, context);
        return;
    }
    if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signal);
        return;
    }
    // The default action: returning runs the faulting access again, which now ends the
    // process as it would have without this handler.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGBUS, &dfl, nullptr);
}

// A read past the end of a file cut short under one of the mappings: from the faulting page to
// the mapping's end, the file's pages are replaced by pages of zeros, and the read goes on.
void onBusError(int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;
    const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
    for (Slot& s : slots) {
        const uintptr_t base = s.base.load(std::memory_order_acquire);
        if (base == 0 || at < base || at - base >= s.length.load(std::memory_order_relaxed))
            continue;
        const uintptr_t from = at & ~(pageSize - 1);
        const uintptr_t to = (base + s.length.load(std::memory_order_relaxed) + pageSize - 1) & ~(pageSize - 1);
        void* zeros =
            mmap(reinterpret_cast<void*>(from), to - from, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
        if (zeros == MAP_FAILED)
            break;
        s.faulted.store(true, std::memory_order_relaxed);
        errno = savedErrno;
        return;
    }
    errno = savedErrno;
    passOn(signal, info, context);
}

void installHandler()
{
    const long page = sysconf(_SC_PAGESIZE);
    if (page > 0)
        pageSize = uintptr_t(page);
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGBUS, &action, &previous);
}

int takeSlot(const uint8_t* base, size_t length)
{
    for (int i = 0; i < kSlots; ++i) {
        uintptr_t expected = 0;
        // Claimed with a base of 1, which no fault address inside a real mapping matches
        // before the length is set.
        if (slots[i].base.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            slots[i].length.store(0, std::memory_order_relaxed);
            slots[i].faulted.store(false, std::memory_order_relaxed);
            slots[i].length.store(length, std::memory_order_relaxed);
            slots[i].base.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
            return i;
        }
    }
    return -1;
}

bool sameTime(const timespec& a, const timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

std::shared_ptr<MappedFile> MappedFile::map(int fd, size_t size)
{
    if (size == 0)
        return nullptr;
    std::call_once(installed, installHandler);
    std::shared_ptr<MappedFile> file(new MappedFile);
    file->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (file->fd < 0 || fstat(file->fd, &file->mappedStat) != 0)
        return nullptr;
    void* p = mmap(nullptr, size, PROT_READ, MAP_SHARED, file->fd, 0);
    if (p == MAP_FAILED)
        return nullptr;
    file->base = static_cast<const uint8_t*>(p);
    file->length = size;
    file->slot = takeSlot(file->base, size);
    if (file->slot < 0)
        return nullptr;  // too many mappings at once: the file is read through a buffer
    // Read front to back while it opens; pages are still only read in as they are touched.
    madvise(p, size, MADV_SEQUENTIAL);
    return file;
}

MappedFile::~MappedFile()
{
    // Out of the handler's table before the pages go.
    if (slot >= 0)
        slots[slot].base.store(0, std::memory_order_release);
    if (base)
        munmap(const_cast<uint8_t*>(base), length);
    if (fd >= 0)
        ::close(fd);
}

void MappedFile::readDone()
{
    madvise(const_cast<uint8_t*>(base), length, MADV_NORMAL);
}

bool MappedFile::faulted() const
{
    return slot >= 0 && slots[slot].faulted.load(std::memory_order_relaxed);
}

QString MappedFile::trouble() const
{
    if (faulted())
        return QStringLiteral("was cut short while it was open: its packets past the new end "
                              "could not be read");
    struct stat now {};
    if (fstat(fd, &now) != 0)
        return QString();
    if (now.st_size < off_t(length))
        return QStringLiteral("was cut from %1 to %2 bytes while it was open")
            .arg(qulonglong(length))
            .arg(qlonglong(now.st_size));
    if (now.st_size == off_t(length) && !sameTime(now.st_mtim, mappedStat.st_mtim))
        return QStringLiteral("was changed on disk while it was open");
    return QString();
}

size_t MappedFile::residentBytes() const
{
    const size_t pages = (length + pageSize - 1) / pageSize;
    std::vector<unsigned char> in(pages);
    if (mincore(const_cast<uint8_t*>(base), length, in.data()) != 0)
        return 0;
    size_t resident = 0;
    for (unsigned char c : in)
        resident += c & 1;
    return resident * pageSize;
}

QString mappedFileTrouble(const PacketStore& store, const QString& path)
{
    const auto* file = dynamic_cast<const MappedFile*>(store.external());
    if (!file)
        return QString();
    const QString trouble = file->trouble();
    return trouble.isEmpty() ? trouble : path + QLatin1Char(' ') + trouble;
}
