// Text storage of the row queues.
#include "rowqueue.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

// Holds the texts of a few packets with 512-byte payloads, dumped three times each.
constexpr size_t kChunkBytes = 64 * 1024;

}  // namespace

RowTextChunk* RowTextChunk::create(size_t capacity)
{
    void* raw = ::operator new(offsetof(RowTextChunk, bytes) + capacity);
    auto* chunk = static_cast<RowTextChunk*>(raw);
    chunk->refs = 0;
    chunk->used = 0;
    chunk->capacity = uint32_t(capacity);
    return chunk;
}

char* RowTextArena::allocate(size_t n, RowTextChunk*& chunk)
{
    // Only the arena still holds the chunk: every text in it is gone, start over.
    if (current && current->refs == 1)
        current->used = 0;
    if (!current || current->capacity - current->used < n) {
        RowTextChunk::release(current);
        current = RowTextChunk::create(std::max(n, kChunkBytes));
        current->refs = 1;
    }
    char* w = current->bytes + current->used;
    current->used += uint32_t(n);
    ++current->refs;
    chunk = current;
    return w;
}

void RowPair::fill(char* w, std::string_view label, std::string_view value)
{
    std::memcpy(w, label.data(), label.size());
    w[label.size()] = '\0';
    first = RowText(w, label.size());
    w += label.size() + 1;
    std::memcpy(w, value.data(), value.size());
    w[value.size()] = '\0';
    second = RowText(w, value.size());
}

RowPair::RowPair(RowTextArena& arena, std::string_view label, std::string_view value)
{
    fill(arena.allocate(label.size() + value.size() + 2, chunk), label, value);
}

RowPair::RowPair(std::string_view label, std::string_view value)
{
    const size_t n = label.size() + value.size() + 2;
    chunk = RowTextChunk::create(n);
    chunk->refs = 1;
    chunk->used = uint32_t(n);
    fill(chunk->bytes, label, value);
}
