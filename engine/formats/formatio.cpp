// The input the capture readers take their bytes from (a file, pipe or FIFO through a buffer,
// or a regular file mapped read-only), the writers' output, and the messages both give.
#include "formatio.h"

#include "capturelimit.h"
#include "mappedfile.h"

#include <QFile>
#include <QSaveFile>

#include <pcap/pcap.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace capturefile {
namespace io {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

Result failure(Status status, const QString& message)
{
    return Result{status, message, 0};
}

Result incomplete(const QString& path, const QString& what)
{
    return failure(Status::Invalid, QStringLiteral("%1 is not a complete capture file: %2").arg(path, what));
}

Result cannotOpen(const QString& path, const QString& reason)
{
    return failure(Status::OpenFailed, QStringLiteral("%1: %2").arg(path, reason));
}

Result notPcap(const QString& path, const QString& what)
{
    return failure(Status::Invalid, QStringLiteral("%1 could not be read as pcap: %2").arg(path, what));
}

Result notPcapng(const QString& path, const QString& what)
{
    return failure(Status::Invalid, QStringLiteral("%1 could not be read as pcapng: %2").arg(path, what));
}

Result wrongLinkType(const QString& path, int linkType)
{
    const char* name = pcap_datalink_val_to_name(linkType);
    return failure(Status::Invalid, QStringLiteral("%1 holds packets of link type %2%3, not raw USB 2.0 "
                                                   "packets (link type %4)")
                                        .arg(path)
                                        .arg(linkType)
                                        .arg(name ? QStringLiteral(" (%1)").arg(QLatin1String(name)) : QString())
                                        .arg(kLinkTypeUsb20));
}

Result overLimit(const QString& path, size_t packet)
{
    return failure(Status::Invalid, QStringLiteral("%1 was not opened: its packets need more memory than the capture "
                                                   "memory limit of %2 MB (reached at packet %3)")
                                        .arg(path)
                                        .arg(capturelimit::limitMegabytes())
                                        .arg(packet));
}

Result outOfMemory(const QString& path, size_t packet)
{
    return failure(Status::Invalid, QStringLiteral("%1 was not opened: there is not enough memory for its packets "
                                                   "(memory ran out at packet %2)")
                                        .arg(path)
                                        .arg(packet));
}

Result writeCancelled(const QString& path)
{
    return Result{Status::Cancelled, QStringLiteral("%1 was not written: cancelled").arg(path)};
}

Result notWritten(const QString& path, const QString& reason)
{
    return failure(Status::Invalid, QStringLiteral("%1 was not written: %2").arg(path, reason));
}

Result finishWriting(QSaveFile& file, const QString& path, const QString& reason, const PacketSource& packets)
{
    if (!reason.isEmpty()) {
        file.cancelWriting();
        return notWritten(path, reason);
    }
    if (Result source = packets.checkSource(path); !source.ok()) {
        file.cancelWriting();
        return source;
    }
    if (!file.commit())
        return notWritten(path, file.errorString());
    return {};
}

void keepFileSizeSignalAway()
{
    std::signal(SIGXFSZ, SIG_IGN);
}

// ---- input ----

Input::Input() = default;

Input::~Input()
{
    if (fd >= 0)
        ::close(fd);
}

QString Input::open(const QString& path)
{
    const bool standardInput = path == QLatin1String("-");
    // Not blocking, so that opening a FIFO or a device never waits. Standard input's
    // descriptor is shared with other processes: its flags stay as they are, and it is
    // read only once poll says it is readable.
    fd = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                       : ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return systemReason(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0)
        return systemReason(errno);
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("it is a folder, not a capture file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || (S_ISSOCK(st.st_mode) && !standardInput))
        return QStringLiteral("it is a device, not a capture file");
    stream = S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (standardInput && stream) {
        pollFirst = true;
        writerSeen = true;  // a pipe's writer was there before this process
    }
    if (!stream) {
        fileSize = st.st_size;
        regularByName = !standardInput && S_ISREG(st.st_mode);
        if (standardInput) {
            const off_t at = lseek(fd, 0, SEEK_CUR);
            if (at > 0)
                fileSize = std::max<qint64>(0, fileSize - at);
        }
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    return QString();
}

bool Input::map()
{
    if (!regularByName || follow || fileSize <= 0 || consumed != 0 || end != 0)
        return false;
    mapped = MappedFile::map(fd, size_t(fileSize));
    if (!mapped)
        return false;
    view = reinterpret_cast<const char*>(mapped->data());
    pos = 0;
    end = mapped->size();
    return true;
}

qint64 Input::peek(qint64 n)
{
    while (qint64(end - pos) < n && fill()) {}
    return std::min<qint64>(n, qint64(end - pos));
}

qint64 Input::read(char* out, qint64 n)
{
    qint64 done = 0;
    while (done < n) {
        if (pos == end && !fill())
            break;
        const qint64 k = std::min<qint64>(n - done, qint64(end - pos));
        std::memcpy(out + done, view + pos, size_t(k));
        pos += size_t(k);
        done += k;
    }
    consumed += done;
    return done;
}

bool Input::skip(qint64 n)
{
    if (mapped) {
        if (n > qint64(end - pos))
            return false;
        pos += size_t(n);
        consumed += n;
        return true;
    }
    char scratch[4096];
    while (n > 0) {
        const qint64 k = std::min<qint64>(n, sizeof scratch);
        if (read(scratch, k) != k)
            return false;
        n -= k;
    }
    return true;
}

const char* Input::take(qint64 n)
{
    if (!mapped || n < 0 || n > qint64(end - pos))
        return nullptr;
    if (control && control->cancelled())
        throw ReadCancelled();
    const char* at = view + pos;
    pos += size_t(n);
    consumed += n;
    return at;
}

// Reads more into the buffer; false at the end of the data or on an error.
bool Input::fill()
{
    if (control && control->cancelled())
        throw ReadCancelled();
    if (mapped)
        return false;  // all of it is there
    if (pos > 0) {
        std::memmove(buffer.data(), buffer.data() + pos, end - pos);
        end -= pos;
        pos = 0;
    }
    if (end == buffer.size())
        return true;
    for (;;) {
        if (pollFirst) {
            const int w = waitReadable(stallLimitMs);
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0) {
                why = systemReason(errno);
                return false;
            }
            if (w == 0) {
                why = QStringLiteral("its writer delivered nothing for %1 ms").arg(stallLimitMs);
                return false;
            }
        }
        const ssize_t r = ::read(fd, buffer.data() + end, buffer.size() - end);
        if (r > 0) {
            end += size_t(r);
            gotData = true;
            return true;
        }
        if (r == 0) {
            // A file followed as it grows: its end is only where its writer is now.
            if (follow && !stream) {
                waitForGrowth();
                continue;
            }
            // A FIFO without a writer reads as ended. Before the first byte that may only
            // mean the writer has not opened it yet: give it a moment.
            if (stream && !gotData && !writerSeen && waitForWriter())
                continue;
            return false;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // A writer holds the FIFO open: wait for its data.
            writerSeen = true;
            const int w = waitReadable(stallLimitMs);
            if (w < 0 && errno != EINTR) {
                why = systemReason(errno);
                return false;
            }
            if (w == 0) {
                why = QStringLiteral("its writer delivered nothing for %1 ms").arg(stallLimitMs);
                return false;
            }
            continue;
        }
        why = systemReason(errno);
        return false;
    }
}

// True to try again; false once kWriterWaitMs have passed (or the writer came and went).
bool Input::waitForWriter()
{
    using Clock = std::chrono::steady_clock;
    if (!waitStarted) {
        waitStarted = true;
        waitStart = Clock::now();
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - waitStart);
    if (writerWaitMs >= 0 && waited.count() >= writerWaitMs) {
        writerMissing = true;
        return false;
    }
    // Wakes early when data arrives; a writer that came and left reads as hang-up: an
    // empty stream.
    short events = 0;
    waitReadable(writerWaitMs < 0 ? 20 : std::min(20, int(writerWaitMs - waited.count())), &events);
    if ((events & POLLHUP) && !(events & POLLIN)) {
        writerSeen = true;
        return false;
    }
    return true;
}

// Waits until the stream is readable, at most timeoutMs (-1: without end), or until the
// read is cancelled; poll's result, with the stream's events in *events.
int Input::waitReadable(int timeoutMs, short* events)
{
    pollfd p[2] = {{fd, POLLIN, 0}, {control ? control->wakeDescriptor() : -1, POLLIN, 0}};
    const int r = ::poll(p, 2, timeoutMs);
    if (control && control->cancelled())
        throw ReadCancelled();
    if (events)
        *events = p[0].revents;
    return r;
}

// Sleeps a moment (or until cancelled) before a followed file is read again.
void Input::waitForGrowth()
{
    pollfd p{control ? control->wakeDescriptor() : -1, POLLIN, 0};
    ::poll(&p, 1, 50);
    if (control && control->cancelled())
        throw ReadCancelled();
}

QString shortRead(const Input& in, const QString& atEnd)
{
    return in.error().isEmpty() ? atEnd : in.error();
}

Result cutShort(const Input& in, size_t number)
{
    Result r;
    r.warning = QStringLiteral("the %1 ends inside packet %2: %3 packets read")
                    .arg(in.isStream() ? QStringLiteral("stream") : QStringLiteral("file"))
                    .arg(number)
                    .arg(number - 1);
    r.damaged = in.isStream();
    return r;
}

// ---- sink ----

bool Sink::add(const char* bytes, uint32_t n, uint64_t time, int32_t claimed)
{
    uint8_t* to = room(n);
    if (!to)
        return false;
    if (n > 0)
        std::memcpy(to, bytes, n);
    add(n, time, claimed);
    return true;
}

Took takePacket(Input& in, Sink& out, uint32_t n, uint64_t time, int32_t claimed)
{
    if (in.mapping()) {
        const char* at = in.take(n);
        if (!at)
            return Took::Short;
        return out.addMapped(at, n, time, claimed) ? Took::Ok : Took::OverLimit;
    }
    char* to = reinterpret_cast<char*>(out.room(n));
    if (!to)
        return Took::OverLimit;
    if (in.read(to, n) < qint64(n))
        return Took::Short;  // the room reserved and not added is dropped with the sink
    out.add(n, time, claimed);
    return Took::Ok;
}

// ---- output ----

void Output::put(const void* data, size_t n)
{
    if (!why.isEmpty())
        return;
    const char* p = static_cast<const char*>(data);
    if (buffer.size() + n > kSize)
        flush();
    if (n >= kSize) {
        writeOut(p, n);
        return;
    }
    buffer.insert(buffer.end(), p, p + n);
}

bool Output::flush()
{
    if (why.isEmpty() && !buffer.empty())
        writeOut(buffer.data(), buffer.size());
    buffer.clear();
    return why.isEmpty();
}

void Output::writeOut(const char* p, size_t n)
{
    while (n > 0 && why.isEmpty()) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            why = systemReason(errno);
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

}  // namespace io
}  // namespace capturefile
