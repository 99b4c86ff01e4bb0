// "C"-locale number reading and formatting.  The locale object is created
// once and never freed; formatting switches only the calling thread's locale
// and always switches it back.
#include "lodax/c_locale.h"

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <locale.h>

namespace lodax {

static locale_t CLocale() {
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return c;
}

double StrToDoubleC(const char* text, char** end) { return strtod_l(text, end, CLocale()); }

void AppendFormatC(std::string& out, const char* format, ...) {
    locale_t previous = uselocale(CLocale());
    char small[128];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.append(small, static_cast<size_t>(n));
    } else if (n > 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), format, again);
        out.append(big.data(), static_cast<size_t>(n));
    }
    va_end(again);
    uselocale(previous);
}

// Scanning switches the calling thread's locale the same way: the host may
// run in a locale whose decimal point or white space differs.
template <typename Scan>
static int ScanInCLocale(Scan scan) {
    locale_t previous = uselocale(CLocale());
    int n = scan();
    uselocale(previous);
    return n;
}

int ScanTextC(const char* text, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ScanInCLocale([&] { return vsscanf(text, format, args); });
    va_end(args);
    return n;
}

int ScanFileC(FILE* file, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = ScanInCLocale([&] { return vfscanf(file, format, args); });
    va_end(args);
    return n;
}

}  // namespace lodax
