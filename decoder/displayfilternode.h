// The display filter's expression tree, shared by its compiler and its evaluator.
#pragma once

#include "displayfilter.h"

#include <cstdint>
#include <string>
#include <vector>

namespace displayfilter {

// clang-format off
enum class Field : uint8_t {
    Pid, Kind, Addr, Ep, Dir, Len, Data, Crc, Time, Frame, Result, TransferType, Request, Class,
};
// clang-format on

enum class Cmp : uint8_t { Eq, Ne, Lt, Le, Gt, Ge };

struct Program::Node {
    enum Op : uint8_t { And, Or, Not, Present, Compare, Contains };
    Op op = Present;
    Field field = Field::Pid;
    Cmp cmp = Cmp::Eq;
    int left = -1;
    int right = -1;
    int sliceStart = -1;  // data[i:n]: offset and length; -1 for the whole field
    int sliceLength = -1;
    int64_t value = 0;
    std::vector<uint8_t> bytes;
    std::string text;  // a request name, normalized
};

// The words, texts and punctuation of an expression.
enum class Tok : uint8_t { End, Word, String, Punct };

struct Token {
    Tok type = Tok::End;
    QString text;  // the word, the punctuation, or a string's contents
    int pos = 0;
    int len = 0;
};

// Splits text into tokens, the last one End; false with the mistake in error.
bool lexExpression(const QString& text, std::vector<Token>& tokens, Error& error);

// Lower case letters and digits only: "Get Descriptor", "GET_DESCRIPTOR" and "get-descriptor"
// are one name.
std::string normalized(const char* s, size_t n);
std::string normalized(const QString& s);

// Compiles text into nodes; the root node's index, or -1 with the mistake in error. used gets
// 1 << Field of each field the expression names.
int compileExpression(const QString& text, std::vector<Program::Node>& nodes, Error& error, uint32_t& used);

}  // namespace displayfilter
