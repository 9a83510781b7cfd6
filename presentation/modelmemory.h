// Freeing the models' large arrays without holding up the GUI thread.
#pragma once

#include "chunkedvector.h"

#include <QThreadPool>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

namespace modelmemory {

// Gives the pages of a large block back to the system a slice at a time. Freeing a block of
// some hundred megabytes whole holds the process's memory map while the kernel drops every
// page, and a thread being started or an allocation elsewhere waits that long.
inline void dropPages(const void* data, size_t bytes)
{
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    uintptr_t begin = (uintptr_t(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(page - 1);
    constexpr uintptr_t kSlice = uintptr_t(8) << 20;
    for (; begin < end; begin += kSlice)
        madvise(reinterpret_cast<void*>(begin), std::min(kSlice, end - begin), MADV_DONTNEED);
}

inline std::mutex& handOverLock()
{
    static std::mutex lock;
    return lock;
}

// Frees an array on a pool thread: giving the arrays of ten million rows back takes the
// kernel about a tenth of a second, and the views are empty at once all the same. An array
// of a few chunks is freed at once.
template <typename T, unsigned kBits>
void freeInBackground(ChunkedVector<T, kBits>& value)
{
    // Its pages are dropped before it is destroyed.
    static_assert(std::is_trivially_destructible<T>::value, "plain records only");
    if (value.capacity() * sizeof(T) <= (size_t(8) << 20)) {
        value.clear();
        return;
    }
    typename ChunkedVector<T, kBits>::Chunks* held;
    {
        // The pool's own queue hands the chunks over inside Qt, where ThreadSanitizer does not
        // see it; this lock, taken again by the pool thread, shows the hand-over.
        std::lock_guard<std::mutex> lock(handOverLock());
        held = new typename ChunkedVector<T, kBits>::Chunks(value.release());
    }
    QThreadPool::globalInstance()->start([held] {
        {
            std::lock_guard<std::mutex> lock(handOverLock());
        }
        for (const auto& chunk : *held)
            dropPages(chunk.get(), ChunkedVector<T, kBits>::kChunk * sizeof(T));
        delete held;
    });
}

}  // namespace modelmemory
