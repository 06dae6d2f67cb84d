// SPDX-License-Identifier: MIT
#include <langinfo.h>
#include <locale.h>

#include <cstring>

#include "utf8_texts.h"

namespace {

bool EncodingIsUtf8() {
    const char* codeset = ::nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

// The program's locale at this thread's first call, with UTF-8 for its
// encoding: messages keep the user's language. Made once per thread, and
// freed when the thread ends.
class CThreadUtf8Locale {
public:
    CThreadUtf8Locale() {
        const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
        if (base == static_cast<locale_t>(0)) {
            return;
        }
        m_locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (m_locale == static_cast<locale_t>(0)) {
            ::freelocale(base);
        }
    }
    ~CThreadUtf8Locale() {
        if (m_locale != static_cast<locale_t>(0)) {
            ::freelocale(m_locale);
        }
    }
    CThreadUtf8Locale(const CThreadUtf8Locale&) = delete;
    CThreadUtf8Locale& operator=(const CThreadUtf8Locale&) = delete;
    locale_t Get() const { return m_locale; }

private:
    locale_t m_locale = static_cast<locale_t>(0);
};

locale_t Utf8Locale() {
    thread_local const CThreadUtf8Locale made;
    return made.Get();
}

}  // namespace

// Where the locale's encoding is UTF-8 already, nothing changes.
CUtf8Texts::CUtf8Texts() {
    if (EncodingIsUtf8()) {
        return;
    }
    const locale_t utf8 = Utf8Locale();
    if (utf8 != static_cast<locale_t>(0)) {
        m_before = ::uselocale(utf8);
    }
}

CUtf8Texts::~CUtf8Texts() {
    if (m_before != nullptr) {
        ::uselocale(static_cast<locale_t>(m_before));
    }
}
