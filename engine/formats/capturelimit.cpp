// The capture memory limit: the environment's or the dialog's setting, or half the memory.
#include "capturelimit.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace capturelimit {

namespace {
std::atomic<uint64_t> gSetLimit{0};
constexpr uint64_t kMegabyte = 1024 * 1024;
constexpr const char* kVariable = "BUSLENS_CAPTURE_LIMIT_MB";

// Half the physical memory, or a limit no allocation reaches without a figure for the machine.
uint64_t builtInLimit()
{
    const uint64_t physical = physicalMemory();
    return physical > 0 ? physical / 2 : UINT64_MAX;
}

// Says once per process, in one line, that the environment's value is not used and what is.
void reportBadSetting(const QString& problem)
{
    static std::once_flag once;
    std::call_once(once, [&] {
        const uint64_t fallback = builtInLimit();
        const QString used =
            fallback == UINT64_MAX
                ? QStringLiteral("no limit (the physical memory is not known)")
                : QStringLiteral("the default, half the physical memory: %1 MB").arg(fallback / kMegabyte);
        std::fprintf(stderr, "%s: %s; the capture memory limit is %s\n", program_invocation_short_name,
                     problem.toLocal8Bit().constData(), used.toLocal8Bit().constData());
    });
}
}  // namespace

uint64_t residentBytes()
{
    // The second field of statm: resident pages.
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return 0;
    unsigned long long size = 0, resident = 0;
    const int got = std::fscanf(f, "%llu %llu", &size, &resident);
    std::fclose(f);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return got == 2 && pageSize > 0 ? uint64_t(resident) * uint64_t(pageSize) : 0;
}

uint64_t physicalMemory()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? uint64_t(pages) * uint64_t(pageSize) : 0;
}

EnvironmentSetting environmentSetting()
{
    EnvironmentSetting s;
    if (!qEnvironmentVariableIsSet(kVariable))
        return s;
    s.present = true;
    const QByteArray raw = qgetenv(kVariable);
    const QString text = QString::fromLocal8Bit(raw);
    // Digits only: no sign, no unit, no base prefix, no spaces.
    bool digits = !raw.isEmpty();
    for (char c : raw)
        digits = digits && c >= '0' && c <= '9';
    bool ok = false;
    const qulonglong mb = digits ? raw.toULongLong(&ok, 10) : 0;
    const qulonglong most = UINT64_MAX / kMegabyte;
    if (!digits || !ok || mb == 0 || mb > most) {
        s.problem = QStringLiteral("%1=\"%2\" is not a whole number of megabytes from 1 to %3")
                        .arg(QLatin1String(kVariable), text)
                        .arg(most);
        return s;
    }
    s.bytes = mb * kMegabyte;
    return s;
}

uint64_t defaultLimit()
{
    const EnvironmentSetting s = environmentSetting();
    if (s.bytes)
        return s.bytes;
    if (s.present)
        reportBadSetting(s.problem);
    return builtInLimit();
}

uint64_t limit()
{
    const uint64_t set = gSetLimit.load(std::memory_order_relaxed);
    return set ? set : defaultLimit();
}

uint64_t limitMegabytes()
{
    return limit() / kMegabyte;
}

void setLimit(uint64_t bytes)
{
    gSetLimit.store(bytes, std::memory_order_relaxed);
}

}  // namespace capturelimit
