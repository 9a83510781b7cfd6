// A growing array in fixed chunks that never move: no copy and no spare capacity beyond the
// last chunk when it grows, unlike a vector that doubles (and briefly holds both copies).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

template <typename T, unsigned kChunkBits = 16>
class ChunkedVector
{
    static_assert(std::is_trivially_copyable<T>::value, "plain records only");

public:
    static constexpr size_t kChunk = size_t(1) << kChunkBits;
    // A chunk's elements are made as they are appended: its memory is not written before.
    struct FreeChunk {
        void operator()(T* p) const { ::operator delete(static_cast<void*>(p)); }
    };
    using Chunks = std::vector<std::unique_ptr<T[], FreeChunk>>;

    size_t size() const { return count; }
    bool empty() const { return count == 0; }
    size_t capacity() const { return chunks.size() * kChunk; }

    T& operator[](size_t i) { return chunks[i >> kChunkBits][i & (kChunk - 1)]; }
    const T& operator[](size_t i) const { return chunks[i >> kChunkBits][i & (kChunk - 1)]; }

    void push_back(const T& value)
    {
        if (count == capacity())
            addChunk();
        ::new (static_cast<void*>(chunks.back().get() + (count++ & (kChunk - 1)))) T(value);
    }
    void append(const T* begin, const T* end)
    {
        while (begin != end) {
            if (count == capacity())
                addChunk();
            const size_t at = count & (kChunk - 1);
            const size_t n = std::min<size_t>(size_t(end - begin), kChunk - at);
            std::uninitialized_copy(begin, begin + n, chunks.back().get() + at);
            begin += n;
            count += n;
        }
    }
    // Grows to n elements, the new ones set to value, or drops those from n on.
    void resize(size_t n, const T& value)
    {
        while (count < n)
            push_back(value);
        count = n;
        chunks.resize((n + kChunk - 1) >> kChunkBits);
    }
    void clear()
    {
        chunks.clear();
        count = 0;
    }
    // Hands the chunks over (to be freed elsewhere) and leaves this empty.
    Chunks release()
    {
        Chunks out;
        out.swap(chunks);
        count = 0;
        return out;
    }

private:
    void addChunk() { chunks.emplace_back(static_cast<T*>(::operator new(kChunk * sizeof(T)))); }

    Chunks chunks;
    size_t count = 0;
};
