// libcurl, loaded when the first request is made (see dynload/dynload.h).
// The call sites use these wrappers under our own names; the types and
// constants still come from <curl/curl.h>. curl_easy_setopt and
// curl_easy_getinfo are variadic: each typed overload passes its one value
// exactly as libcurl reads it back.
#pragma once

#include <curl/curl.h>

#include <cstddef>

#include "errors/errors.h"

namespace orvo::transport::curl {

// Loads libcurl and runs its global initialisation, once per process (safe
// from any thread). Every later call returns the same result; on failure:
// "failed to load libcurl: <reason>". The functions below require a
// successful Load().
Err Load();

CURL* EasyInit();
void EasyCleanup(CURL* handle);
// Every option back to its default; the handle's kept connection, and the
// share it was given, stay.
void EasyReset(CURL* handle);
CURLcode EasyPerform(CURL* handle);
const char* EasyStrerror(CURLcode code);

CURLcode SetOpt(CURL* handle, CURLoption option, long value);
CURLcode SetOptOffset(CURL* handle, CURLoption option, curl_off_t value);
CURLcode SetOpt(CURL* handle, CURLoption option, const char* value);  // strings, buffers
CURLcode SetOpt(CURL* handle, CURLoption option, std::nullptr_t);     // a string option unset
CURLcode SetOpt(CURL* handle, CURLoption option, void* value);        // callback data, a share
CURLcode SetOpt(CURL* handle, CURLoption option, curl_slist* value);
CURLcode SetOpt(CURL* handle, CURLoption option, curl_write_callback value);
CURLcode SetOpt(CURL* handle, CURLoption option, curl_xferinfo_callback value);
CURLcode SetOpt(CURL* handle, CURLoption option, curl_opensocket_callback value);

CURLcode GetInfo(CURL* handle, CURLINFO info, long* value);
CURLcode GetInfo(CURL* handle, CURLINFO info, char** value);
CURLcode GetInfo(CURL* handle, CURLINFO info, curl_socket_t* value);

// The share handle (DNS results, TLS sessions) and its options.
CURLSH* ShareInit();
CURLSHcode ShareSetOpt(CURLSH* share, CURLSHoption option, long value);
CURLSHcode ShareSetOpt(CURLSH* share, CURLSHoption option, curl_lock_function value);
CURLSHcode ShareSetOpt(CURLSH* share, CURLSHoption option, curl_unlock_function value);

curl_slist* SlistAppend(curl_slist* list, const char* text);
void SlistFreeAll(curl_slist* list);

}  // namespace orvo::transport::curl
