/* Optional reach of the Unicode helpers from the list and line-matching operations. */
#ifndef VLIBC_UNICODE_OPTIONAL_H
#define VLIBC_UNICODE_OPTIONAL_H

// The Unicode helpers bring ICU and its data (some 30 MB) into a static program. Lists kept in
// collation order and case-insensitive line matching reach them through weak references, so
// that only a program naming the helpers itself carries them; a program that does not, such as
// the update program, gets VLIBC_ERR_UNICODE from those two modes instead.
extern "C" int VLIBCUnicodeUTF8StrCaseCmp(const char *szA, const char *szB) __attribute__((weak));
extern "C" int VLIBCUnicodeUTF8StrUpper(const char *szText, char *szDest, int cbDest) __attribute__((weak));

inline bool UnicodeCollationLinked()
{
    return VLIBCUnicodeUTF8StrCaseCmp != nullptr;
}

inline bool UnicodeUpperLinked()
{
    return VLIBCUnicodeUTF8StrUpper != nullptr;
}

#endif
