// File names byte for byte, SIGPIPE ignored, and a standard output that reports its failures.
#include "processio.h"

#include "descriptoroutput.h"

#include <QTextCodec>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <unistd.h>

namespace processio {

namespace {

// The offset leaves the byte itself in the low eight bits: 0xE9 becomes U+DCE9, and subtracting
// the base gives 0xE9 back.
constexpr ushort kEscapeBase = 0xDC00;  // U+DC80..U+DCFF stand for the bytes 0x80..0xFF

// UTF-8 that keeps the bytes which are not UTF-8 as lone low surrogates, and writes them back.
class ByteKeepingUtf8 : public QTextCodec
{
public:
    QByteArray name() const override { return QByteArrayLiteral("UTF-8 (bytes kept)"); }
    int mibEnum() const override { return -4106; }  // none of the registered numbers

protected:
    // The converter state is ignored, so each call has to get the whole text. A sequence cut
    // between two calls would be kept as separate escaped bytes instead of one character.
    QString convertToUnicode(const char* in, int length, ConverterState*) const override
    {
        const auto* s = reinterpret_cast<const unsigned char*>(in);
        QString out;
        out.reserve(length);
        int i = 0;
        while (i < length) {
            const unsigned char c = s[i];
            if (c < 0x80) {
                out += QChar(c);
                ++i;
                continue;
            }
            // Length and smallest value of the sequence this byte starts.
            int n = 0;
            uint cp = 0, least = 0;
            if ((c & 0xE0) == 0xC0) {
                n = 2;
                cp = c & 0x1F;
                least = 0x80;
            } else if ((c & 0xF0) == 0xE0) {
                n = 3;
                cp = c & 0x0F;
                least = 0x800;
            } else if ((c & 0xF8) == 0xF0) {
                n = 4;
                cp = c & 0x07;
                least = 0x10000;
            }
            // n is still 0 for a continuation byte with no lead (0x80..0xBF) and for 0xF8..0xFF.
            // The length test comes before the loop, so a sequence cut off by the end of input is
            // never read past it.
            bool valid = n > 0 && i + n <= length;
            for (int k = 1; valid && k < n; ++k) {
                if ((s[i + k] & 0xC0) != 0x80)
                    valid = false;
                else
                    cp = cp << 6 | (s[i + k] & 0x3F);
            }
            // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
            if (valid && (cp < least || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
                valid = false;
            // Only the lead byte is escaped and decoding resumes at the next one, so E2 41 gives
            // U+DCE2 and then "A". Input that spells U+DC80 as ED B2 80 also lands here and
            // becomes three escapes, which keeps it distinct from a single kept byte 0x80.
            if (!valid) {
                out += QChar(ushort(kEscapeBase + c));
                ++i;
                continue;
            }
            if (cp >= 0x10000) {
                out += QChar(QChar::highSurrogate(cp));
                out += QChar(QChar::lowSurrogate(cp));
            } else {
                out += QChar(ushort(cp));
            }
            i += n;
        }
        return out;
    }

    QByteArray convertFromUnicode(const QChar* in, int length, ConverterState*) const override
    {
        QByteArray out;
        out.reserve(length);
        for (int i = 0; i < length; ++i) {
            uint cp = in[i].unicode();
            // Has to come before the surrogate tests, which would turn a kept byte into U+FFFD.
            // The low half of a real pair does not get here: U+1F480 is D83D DC80, and the high
            // half consumes both units below.
            if (cp >= 0xDC80 && cp <= 0xDCFF) {  // a kept byte
                out += char(cp - kEscapeBase);
                continue;
            }
            if (QChar::isHighSurrogate(cp) && i + 1 < length && in[i + 1].isLowSurrogate()) {
                cp = QChar::surrogateToUcs4(ushort(cp), in[i + 1].unicode());
                ++i;
            } else if (QChar::isSurrogate(cp)) {
                // Any other lone surrogate has no UTF-8 form and goes out as EF BF BD, so it does
                // not survive a round trip.
                cp = 0xFFFD;
            }
            if (cp < 0x80) {
                out += char(cp);
            } else if (cp < 0x800) {
                // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
                out += char(0xC0 | cp >> 6);
                out += char(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += char(0xE0 | cp >> 12);
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            } else {
                out += char(0xF0 | cp >> 18);
                out += char(0x80 | ((cp >> 12) & 0x3F));
                out += char(0x80 | ((cp >> 6) & 0x3F));
                out += char(0x80 | (cp & 0x3F));
            }
        }
        return out;
    }
};

}  // namespace

void keepFileNameBytes()
{
    // A codec registers itself on construction and lives as long as the process.
    static ByteKeepingUtf8* codec = new ByteKeepingUtf8;
    // From here on QString's local 8-bit conversions use this codec too, among them the strerror
    // texts and qPrintable below.
    QTextCodec::setCodecForLocale(codec);
}

QString displayName(const QString& name)
{
    QString shown = name;
    for (QChar& c : shown)
        if (c.unicode() >= 0xDC80 && c.unicode() <= 0xDCFF)
            c = QChar(0xFFFD);
    return shown;
}

void ignoreBrokenPipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void setUpProcess()
{
    keepFileNameBytes();
    ignoreBrokenPipe();
}

QString writeToStdout(const QByteArray& bytes)
{
    // A new object for each call, so a failure in one call is not carried into the next.
    DescriptorOutput out;
    out.write(bytes);
    return out.failure();
}

DescriptorOutput::DescriptorOutput(int descriptor) : fd(descriptor)
{
    // Opened here so that a caller can write right after construction, as writeToStdout does.
    open(QIODevice::WriteOnly | QIODevice::Unbuffered);
}

qint64 DescriptorOutput::writeData(const char* data, qint64 size)
{
    // The first failure is final: later calls write nothing, so the output has no gap in its
    // middle and the first reason is kept.
    if (!reason.isEmpty())
        return -1;
    qint64 done = 0;
    while (done < size) {
        // write may take less than asked. If 4 of 10 bytes go out, the next round offers the
        // remaining 6 from data + 4.
        const ssize_t w = ::write(fd, data + done, size_t(size - done));
        if (w < 0) {
            // A signal arrived before any byte was taken, so the same range is offered again.
            if (errno == EINTR)
                continue;
            // errno is read before another library call can change it. The -1 hides how much went
            // out: earlier rounds may already have written part of data.
            reason = QString::fromLocal8Bit(std::strerror(errno));
            return -1;
        }
        done += w;
    }
    return done;
}

int toolFailure(const char* program, const QString& message)
{
    // The message is an argument, not the format, so a percent sign in a file name prints as it
    // is.
    std::fprintf(stderr, "%s: %s\n", program, qPrintable(displayName(message)));
    return 2;
}

bool answerHelp(const QStringList& args, const QByteArray& usage, const char* program, int& status)
{
    // Either option counts at any position, but only as a whole argument. status is left untouched
    // when neither is there.
    if (!args.contains(QStringLiteral("--help")) && !args.contains(QStringLiteral("-h")))
        return false;
    const QString failure = writeToStdout(usage);
    // A failed write still counts as answered: the caller gets true with status 2.
    status = failure.isEmpty() ? 0 : toolFailure(program, QStringLiteral("standard output: ") + failure);
    return true;
}

}  // namespace processio
