// Display filter expressions: the lexer and the recursive-descent compiler.
#include "displayfilternode.h"

#include "dataparse.h"
#include "usbclasses.h"
#include "usbrecords.h"

#include <cmath>
#include <cstring>

namespace displayfilter {

// Drops blanks and punctuation and lowers ASCII letters, so "SET_ADDRESS", "Set Address" and
// "setaddress" all become "setaddress". Bytes from 0x80 up are kept, which leaves UTF-8 sequences
// intact. normalizeInto() must follow the same rules, or names compared per packet would no longer
// match those compiled here.
std::string normalized(const char* s, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 'A' && c <= 'Z')
            out += char(c - 'A' + 'a');
        else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80)
            out += char(c);
    }
    return out;
}
std::string normalized(const QString& s)
{
    const QByteArray u = s.toUtf8();
    return normalized(u.constData(), size_t(u.size()));
}

namespace {

// How a field's values are written and compared.
enum class Type : uint8_t { Number, Enum, Bytes, Time, Request };

// One field an expression can name. The type decides which operators parseTest() accepts and
// whether the value is read as bytes; max is the limit number() checks.
struct FieldInfo {
    const char* name;
    Field field;
    Type type;
    int64_t max;  // largest number it takes (Number fields)
};

// Names are written in lower case because parseTest() lowers the typed word before comparing. A
// field added here also needs a case in numberOf() and, unless it takes plain numbers, one in
// parseValue().
constexpr FieldInfo kFields[] = {
    {"pid", Field::Pid, Type::Number, 255},
    {"kind", Field::Kind, Type::Enum, 0},
    {"addr", Field::Addr, Type::Number, 127},
    {"ep", Field::Ep, Type::Number, 15},
    {"dir", Field::Dir, Type::Enum, 0},
    {"len", Field::Len, Type::Number, 0xFFFFFFFFll},
    {"data", Field::Data, Type::Bytes, 0},
    {"crc", Field::Crc, Type::Enum, 0},
    {"time", Field::Time, Type::Time, 0},
    {"frame", Field::Frame, Type::Number, 0xFFFFFFFFll},
    {"transaction.result", Field::Result, Type::Enum, 0},
    {"transfer.type", Field::TransferType, Type::Enum, 0},
    {"request", Field::Request, Type::Request, 255},
    {"class", Field::Class, Type::Number, 255},
};

struct EnumName {
    const char* name;
    int64_t value;
};

constexpr EnumName kKindNames[] = {{"token", int(Kind::Token)},
                                   {"data", int(Kind::Data)},
                                   {"handshake", int(Kind::Handshake)},
                                   {"sof", int(Kind::Sof)},
                                   {"split", int(Kind::Split)}};
constexpr EnumName kDirNames[] = {{"in", int(Dir::In)}, {"out", int(Dir::Out)}};
// The CRC field's values: 1 good, 2 bad (0: the packet has no CRC).
constexpr EnumName kCrcNames[] = {{"good", 1}, {"bad", 2}};
// "none" is a transaction that ended without a handshake. NoTransaction has no name here; a field
// test alone, "transaction.result", tells whether the packet belongs to a transaction.
constexpr EnumName kResultNames[] = {{"ack", int(Result::Ack)},     {"nak", int(Result::Nak)},
                                     {"stall", int(Result::Stall)}, {"nyet", int(Result::Nyet)},
                                     {"err", int(Result::Err)},     {"none", int(Result::None)}};
constexpr EnumName kTypeNames[] = {{"control", TransferType::CONTROL},
                                   {"isochronous", TransferType::ISOCHRONOUS},
                                   {"iso", TransferType::ISOCHRONOUS},
                                   {"bulk", TransferType::BULK},
                                   {"interrupt", TransferType::INTERRUPT}};
// Short names of classes besides their full names.
constexpr EnumName kClassAliases[] = {{"cdc", usbclass::kCdc}, {"msc", usbclass::kMassStorage}, {"vendor", 0xFF}};

int hexDigit(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9')
        return u - '0';
    if (u >= 'a' && u <= 'f')
        return u - 'a' + 10;
    if (u >= 'A' && u <= 'F')
        return u - 'A' + 10;
    return -1;
}

// Recursive descent over the token list, one method per precedence level: parseOr, parseAnd,
// parseNot, parsePrimary, parseTest. Each returns the index of the node it built, or -1 after
// recording a mistake, and callers pass -1 up at once. It keeps references to the text and the
// node vector, so both must outlive it.
class Compiler
{
public:
    Compiler(const QString& text, std::vector<Program::Node>& program) : src(text), nodes(program) {}

    bool lex() { return lexExpression(src, tokens, error); }

    // Call only after lex() succeeded. Whatever is left once a whole expression has been read is a
    // mistake, as in "addr == 5 ep == 1", where an operator is missing before ep.
    int parse()
    {
        const int root = parseOr();
        if (root < 0)
            return -1;
        if (peek().type != Tok::End) {
            if (isPunct(peek(), ")"))
                return fail(peek(), QStringLiteral("\")\" has no \"(\" before it"));
            return fail(peek(), QStringLiteral("expected \"&&\", \"||\" or the end, found %1").arg(shown(peek())));
        }
        return root;
    }

    Error error;
    uint32_t used = 0;  // 1 << Field of each field named

private:
    // The index is held at the last token, so looking or taking past the end gives that token
    // again instead of running off the vector. The list must hold at least one token.
    const Token& peek(int ahead = 0) const
    {
        const size_t i = std::min(at + size_t(ahead), tokens.size() - 1);
        return tokens[i];
    }
    const Token& take() { return tokens[std::min(at++, tokens.size() - 1)]; }

    static bool isPunct(const Token& t, const char* p) { return t.type == Tok::Punct && t.text == QLatin1String(p); }
    static bool isWord(const Token& t, const char* w)
    {
        return t.type == Tok::Word && t.text.compare(QLatin1String(w), Qt::CaseInsensitive) == 0;
    }
    static QString shown(const Token& t)
    {
        if (t.type == Tok::End)
            return QStringLiteral("the end");
        if (t.type == Tok::String)
            return QStringLiteral("\"%1\"").arg(t.text);
        return QStringLiteral("\"%1\"").arg(t.text);
    }

    // Keeps the first mistake only, so a later, more general message cannot replace the one
    // nearest the cause. The length is raised to at least 1 so that a mistake at the end of the
    // text still has something to mark.
    bool fail(int pos, int len, const QString& message)
    {
        if (!error.isError()) {
            error.message = message;
            error.position = pos;
            error.length = std::max(1, len);
        }
        return false;
    }
    // For the methods that return a node index: gives -1 where the overload above gives false.
    int fail(const Token& t, const QString& message)
    {
        fail(t.pos, t.len, message);
        return -1;
    }

    // Nodes refer to each other by index, not by pointer, because push_back may move the whole
    // vector. Children are added before the node that joins them.
    int add(Program::Node n)
    {
        nodes.push_back(std::move(n));
        return int(nodes.size()) - 1;
    }
    int join(Program::Node::Op op, int l, int r)
    {
        Program::Node n;
        n.op = op;
        n.left = l;
        n.right = r;
        return add(std::move(n));
    }

    // "||" binds loosest, because each side is a whole parseAnd(): "kind == sof || addr == 5 && ep
    // == 1" becomes Or(kind, And(addr, ep)). Repeated operators group to the left.
    int parseOr()
    {
        int l = parseAnd();
        while (l >= 0 && (isPunct(peek(), "||") || isWord(peek(), "or"))) {
            take();
            const int r = parseAnd();
            if (r < 0)
                return -1;
            l = join(Program::Node::Or, l, r);
        }
        return l;
    }

    int parseAnd()
    {
        int l = parseNot();
        while (l >= 0 && (isPunct(peek(), "&&") || isWord(peek(), "and"))) {
            take();
            const int r = parseNot();
            if (r < 0)
                return -1;
            l = join(Program::Node::And, l, r);
        }
        return l;
    }

    // Calls itself, so "!!crc" is accepted, and binds tighter than "&&": "!crc && addr" is
    // And(Not(crc), addr). Not uses only its left child; the right one is -1.
    int parseNot()
    {
        if (isPunct(peek(), "!") || isWord(peek(), "not")) {
            take();
            const int inner = parseNot();
            if (inner < 0)
                return -1;
            return join(Program::Node::Not, inner, -1);
        }
        return parsePrimary();
    }

    int parsePrimary()
    {
        const Token& t = peek();
        if (isPunct(t, "(")) {
            // Kept so that a missing \")\" at the end of the text is reported at the parenthesis
            // that was opened, not at the end.
            const Token open = take();
            const int inner = parseOr();
            if (inner < 0)
                return -1;
            if (!isPunct(peek(), ")")) {
                if (peek().type == Tok::End)
                    return fail(open, QStringLiteral("this \"(\" has no \")\""));
                return fail(peek(), QStringLiteral("expected \")\", found %1").arg(shown(peek())));
            }
            take();
            return inner;
        }
        if (t.type == Tok::End)
            return fail(t, QStringLiteral("a field is missing here"));
        if (t.type != Tok::Word)
            return fail(t, QStringLiteral("expected a field, found %1").arg(shown(t)));
        return parseTest();
    }

    // Reads a field, an optional slice, then one of four forms: "contains" with a value, "in" with
    // a set, a comparison with a value, or nothing, which tests that the field is present.
    int parseTest()
    {
        const Token name = take();
        const FieldInfo* info = nullptr;
        const QString lower = name.text.toLower();
        for (const FieldInfo& f : kFields) {
            if (lower == QLatin1String(f.name))
                info = &f;
        }
        if (!info)
            return fail(name, QStringLiteral("\"%1\" is not a field (fields: pid, kind, addr, ep, dir, len, data, crc, "
                                             "time, frame, transaction.result, transfer.type, request, class)")
                                  .arg(name.text));
        // The bit is set for every field named, whatever form its test takes, so that Program can
        // tell which information about a packet its expression needs.
        used |= 1u << unsigned(info->field);

        Program::Node n;
        n.field = info->field;
        if (isPunct(peek(), "[")) {
            if (info->type != Type::Bytes)
                return fail(peek(), QStringLiteral("only \"data\" takes a slice"));
            if (!parseSlice(n))
                return -1;
        }

        const Token op = peek();
        Cmp cmp;
        if (isWord(op, "contains")) {
            take();
            if (info->type != Type::Bytes && info->type != Type::Request)
                return fail(op, QStringLiteral("\"contains\" applies to data and request, not to %1").arg(info->name));
            n.op = Program::Node::Contains;
            if (!parseValue(*info, n, true))
                return -1;
            return add(std::move(n));
        }
        // Only a word in the operator's place is read as the set operator, so "dir in {in, out}"
        // works although "in" is also a value of dir.
        if (isWord(op, "in")) {
            take();
            return parseSet(*info, n);
        }
        // The token is left in place for the caller: in "crc && addr == 5" the "&&" goes back to
        // parseAnd(). "crc" alone matches a packet with either a good or a bad CRC.
        if (!comparison(op, cmp)) {
            // A field alone: the packet has it.
            n.op = Program::Node::Present;
            return add(std::move(n));
        }
        take();
        if (cmp != Cmp::Eq && cmp != Cmp::Ne && !ordered(*info, n))
            return fail(op,
                        QStringLiteral("\"%1\" does not apply to %2: use \"==\" or \"!=\"").arg(op.text, info->name));
        n.op = Program::Node::Compare;
        n.cmp = cmp;
        if (!parseValue(*info, n, false))
            return -1;
        return add(std::move(n));
    }

    static bool comparison(const Token& t, Cmp& cmp)
    {
        static const struct {
            const char* punct;
            const char* word;
            Cmp cmp;
        } kOps[] = {{"==", "eq", Cmp::Eq}, {"!=", "ne", Cmp::Ne}, {"<", "lt", Cmp::Lt},
                    {"<=", "le", Cmp::Le}, {">", "gt", Cmp::Gt},  {">=", "ge", Cmp::Ge}};
        for (const auto& o : kOps) {
            if (isPunct(t, o.punct) || isWord(t, o.word)) {
                cmp = o.cmp;
                return true;
            }
        }
        return false;
    }

    // Request counts as ordered because it may be a number, as in "request < 6". A request written
    // as a name is refused later, in parseValue(), once the value has been seen.
    static bool ordered(const FieldInfo& f, const Program::Node& n)
    {
        (void)n;
        return f.type == Type::Number || f.type == Type::Time || f.type == Type::Request;
    }

    bool parseSlice(Program::Node& n)
    {
        const Token open = take();
        const Token from = take();
        bool ok = false;
        // Base 0 lets the offset be written in decimal or as 0x10. A token that is not a word
        // gives -1 with ok still false, so it is refused as well.
        const int start = from.type == Tok::Word ? from.text.toInt(&ok, 0) : -1;
        if (!ok || start < 0)
            return fail(from.pos, from.len, QStringLiteral("a slice starts with a byte offset, as in data[0:2]"));
        // Without ":" a slice is one byte: data[2] is the third byte, and data[2:4] is the four
        // bytes from offset 2 to 5.
        int length = 1;
        if (isPunct(peek(), ":")) {
            take();
            const Token count = take();
            ok = false;
            length = count.type == Tok::Word ? count.text.toInt(&ok, 0) : -1;
            if (!ok || length < 1)
                return fail(count.pos, count.len,
                            QStringLiteral("a slice's length is a number from 1, as in data[0:2]"));
        }
        if (!isPunct(peek(), "]")) {
            const Token& where = peek().type == Tok::End ? open : peek();
            return fail(where.pos, where.len, QStringLiteral("this slice has no \"]\""));
        }
        take();
        n.sliceStart = start;
        n.sliceLength = length;
        return true;
    }

    // Turns the set into "==" tests joined by Or: "ep in {1 2 3}" becomes Or(Or(ep == 1, ep == 2),
    // ep == 3). The caller has taken "in", and proto carries the field and any slice, copied into
    // each test.
    int parseSet(const FieldInfo& info, Program::Node& proto)
    {
        const Token open = peek();
        if (!isPunct(open, "{"))
            return fail(open, QStringLiteral("\"in\" takes a set of values in braces, as in {1 2 3}"));
        take();
        int result = -1;
        while (true) {
            // Commas are optional and one may also stand before the closing brace; a second comma
            // in a row is left for parseValue(), which reports a missing value.
            if (isPunct(peek(), ","))
                take();
            if (isPunct(peek(), "}")) {
                if (result < 0)
                    return fail(peek(), QStringLiteral("the set is empty"));
                take();
                return result;
            }
            if (peek().type == Tok::End)
                return fail(open, QStringLiteral("this \"{\" has no \"}\""));
            Program::Node n = proto;
            n.op = Program::Node::Compare;
            n.cmp = Cmp::Eq;
            if (!parseValue(info, n, false))
                return -1;
            const int one = add(std::move(n));
            result = result < 0 ? one : join(Program::Node::Or, result, one);
        }
    }

    // The bytes of a value such as 80:06:00, 80-06, 8006, 0x8006, 80, or "80 06".
    bool parseBytes(Program::Node& n)
    {
        const Token& first = peek();
        QString text;
        int end = first.pos;
        if (first.type == Tok::String) {
            text = first.text;
            take();
            end = first.pos + first.len;
        } else if (first.type == Tok::Word) {
            // Words and separators written without blanks between them make one value.
            while (true) {
                const Token& t = peek();
                // A token belongs to the value only if it starts right where the previous one
                // ended. So 80:06 is one value of two bytes, while 80 06 stops after 80: inside a
                // set the 06 becomes the next value, and elsewhere parse() refuses it. Quotes
                // allow blanks, as in "80 06".
                const bool joins = t.pos == end || end == first.pos;
                if (!joins)
                    break;
                if (t.type == Tok::Word || isPunct(t, ":") || isPunct(t, "-")) {
                    text += t.text;
                    end = t.pos + t.len;
                    take();
                    continue;
                }
                break;
            }
        } else {
            return fail(first.pos, first.len, QStringLiteral("a value is missing here"));
        }
        QString digits;
        QString plain = text;
        if (plain.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
            plain = plain.mid(2);
        // Separators are dropped and the remaining digits paired from the left: "80:06" gives 8006
        // and then the bytes 0x80 and 0x06.
        for (const QChar c : plain) {
            if (c == ':' || c == '-' || c == '.' || c.isSpace())
                continue;
            if (hexDigit(c) < 0)
                return fail(
                    first.pos, end - first.pos,
                    QStringLiteral("\"%1\" is not bytes: write them in hex, as in 80:06 or \"80 06\"").arg(text));
            digits += c;
        }
        // This also guarantees at least one byte, which contains() relies on when it reads the
        // first byte of its needle.
        if (digits.isEmpty() || digits.size() % 2 != 0)
            return fail(first.pos, end - first.pos,
                        QStringLiteral("\"%1\" is not bytes: two hex digits a byte, as in 80:06").arg(text));
        n.bytes.clear();
        for (int i = 0; i < digits.size(); i += 2)
            n.bytes.push_back(uint8_t(hexDigit(digits[i]) << 4 | hexDigit(digits[i + 1])));
        return true;
    }

    static const EnumName* findName(const EnumName* begin, const EnumName* end, const QString& word)
    {
        for (const EnumName* e = begin; e != end; ++e)
            if (word.compare(QLatin1String(e->name), Qt::CaseInsensitive) == 0)
                return e;
        return nullptr;
    }

    // Looks the word up without regard to case, quoted or not. On a miss it lists the table's
    // names in the message, so a name added to a table shows up there without further work.
    template <size_t N>
    bool enumValue(const EnumName (&table)[N], const Token& t, const char* field, int64_t& out)
    {
        if (t.type == Tok::Word || t.type == Tok::String) {
            if (const EnumName* e = findName(table, table + N, t.text)) {
                out = e->value;
                return true;
            }
        }
        QString names;
        for (const EnumName& e : table)
            names += (names.isEmpty() ? "" : ", ") + QLatin1String(e.name);
        return fail(t.pos, t.len, QStringLiteral("%1 is not a value of %2 (%3)").arg(shown(t), field, names));
    }

    bool number(const Token& t, const FieldInfo& f, int64_t& out)
    {
        bool ok = false;
        // Base 0 accepts 105 and 0x69 alike, and reads a leading 0 as octal, so 010 is 8.
        const qulonglong v = t.type == Tok::Word ? t.text.toULongLong(&ok, 0) : 0;
        if (!ok)
            return fail(t.pos, t.len, QStringLiteral("%1 is not a number").arg(shown(t)));
        // The second test catches numbers above the int64_t range, which the cast in the first one
        // would turn negative and let through.
        if (int64_t(v) > f.max || v > qulonglong(f.max))
            return fail(t.pos, t.len, QStringLiteral("%1 takes 0 to %2").arg(f.name).arg(f.max));
        out = int64_t(v);
        return true;
    }

    // Reads one value into n according to the field. n.cmp must be set before the call when
    // contains is false, since the request case checks it. Bytes go first because they may span
    // several tokens; each other value is exactly one.
    bool parseValue(const FieldInfo& f, Program::Node& n, bool contains)
    {
        if (f.type == Type::Bytes)
            return parseBytes(n);
        const Token t = peek();
        if (t.type == Tok::End || t.type == Tok::Punct)
            return fail(t.pos, t.len, QStringLiteral("a value is missing here"));
        take();
        switch (f.field) {
        case Field::Pid: {
            // A word starting with a digit is the PID byte itself; anything else is looked up as a
            // name.
            if (t.type == Tok::Word && t.text[0].isDigit())
                return number(t, f, n.value);
            const QString upper = t.text.toUpper();
            // ERR and PRE share the byte 0x3C, and the pid field compares that byte only, so "pid
            // == ERR" also matches a PRE. The packet's length, which kindOf() looks at, tells them
            // apart.
            if (upper == QLatin1String("ERR")) {
                n.value = Pid::PRE_ERR;
                return true;
            }
            for (const PidEntry& e : kPidTable) {
                if (upper == QLatin1String(e.name)) {
                    n.value = e.pid;
                    return true;
                }
            }
            return fail(t.pos, t.len,
                        QStringLiteral("%1 is not a PID (a name such as IN, DATA0, ACK, or its byte "
                                       "such as 0x69)")
                            .arg(shown(t)));
        }
        case Field::Kind: return enumValue(kKindNames, t, "kind", n.value);
        case Field::Dir: return enumValue(kDirNames, t, "dir", n.value);
        case Field::Crc: return enumValue(kCrcNames, t, "crc", n.value);
        case Field::Result: return enumValue(kResultNames, t, "transaction.result", n.value);
        case Field::TransferType: return enumValue(kTypeNames, t, "transfer.type", n.value);
        case Field::Time: {
            bool ok = false;
            const double seconds = t.type == Tok::Word ? t.text.toDouble(&ok) : 0;
            if (!ok || !(seconds >= 0) || seconds > 1.8e10)
                return fail(t.pos, t.len, QStringLiteral("%1 is not a time in seconds, such as 1.5").arg(shown(t)));
            // Packet times are whole nanoseconds, so 1.5 becomes 1500000000. Rounding keeps a
            // decimal fraction that a double holds slightly too low from losing a nanosecond.
            n.value = int64_t(std::llround(seconds * 1e9));
            return true;
        }
        case Field::Request:
            // After "contains" even digits are text to look for in the request's name, and a
            // quoted number is taken as a name too.
            if (t.type == Tok::Word && t.text[0].isDigit() && !contains)
                return number(t, f, n.value);
            // eval() takes a non-empty text as the sign to compare names, so it must not stay
            // empty here: a word made only of punctuation is refused below.
            n.text = normalized(t.text);
            n.value = -1;
            if (n.text.empty())
                return fail(t.pos, t.len, QStringLiteral("%1 is not a request name").arg(shown(t)));
            if (n.cmp != Cmp::Eq && n.cmp != Cmp::Ne && !contains)
                return fail(t.pos, t.len, QStringLiteral("a request name takes \"==\", \"!=\" or \"contains\""));
            return true;
        case Field::Class: {
            if (t.type == Tok::Word && t.text[0].isDigit())
                return number(t, f, n.value);
            const std::string want = normalized(t.text);
            // Aliases are compared in normalized form, so their names in the table must be lower
            // case without blanks or punctuation.
            for (const EnumName& a : kClassAliases) {
                if (want == a.name) {
                    n.value = a.value;
                    return true;
                }
            }
            // Tries the name of each class code, so "Mass Storage" and mass_storage both match
            // through "massstorage". The lowest code wins if two share a name, and codes with an
            // empty name are skipped.
            for (unsigned code = 0; code < 256 && !want.empty(); ++code) {
                const char* name = usbclass::className(code);
                if (*name && normalized(name, std::strlen(name)) == want) {
                    n.value = code;
                    return true;
                }
            }
            return fail(t.pos, t.len,
                        QStringLiteral("%1 is not a class (a name such as hid, hub, \"mass storage\", "
                                       "cdc, or its code such as 3)")
                            .arg(shown(t)));
        }
        // The plain number fields: addr, ep, len and frame, each held to its own max.
        default: return number(t, f, n.value);
        }
    }

    // References into the caller's objects; tokens is filled by lex() and not changed while
    // parsing, so references from peek() and take() stay valid.
    const QString& src;
    std::vector<Program::Node>& nodes;
    std::vector<Token> tokens;
    size_t at = 0;
};

}  // namespace

// Returns the root's index, or -1 with the mistake in error. error and used are written either
// way. After a failure nodes may hold parts of an unfinished tree, so the caller must drop them,
// as Program::compile() does with the whole program.
int compileExpression(const QString& text, std::vector<Program::Node>& nodes, Error& error, uint32_t& used)
{
    Compiler c(text, nodes);
    const int root = c.lex() ? c.parse() : -1;
    error = c.error;
    used = c.used;
    return root;
}

}  // namespace displayfilter
