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
// encoding: messages keep the user's language. Made once per thread and kept.
locale_t Utf8Locale() {
    thread_local locale_t made = [] {
        const locale_t base = ::duplocale(LC_GLOBAL_LOCALE);
        if (base == static_cast<locale_t>(0)) {
            return base;
        }
        const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", base);
        if (utf8 == static_cast<locale_t>(0)) {
            ::freelocale(base);
        }
        return utf8;
    }();
    return made;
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
