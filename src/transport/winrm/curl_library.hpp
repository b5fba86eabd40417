// libcurl, loaded when a client first needs it rather than at start-up.
// Linked in, curl brings its whole dependency chain into every server
// process (LDAP, GnuTLS, p11-kit and their start-up work: over 3 MiB of an
// idle server's 15 MiB budget), although most servers never open a WinRM
// session. Only the calls the clients use are looked up.
#pragma once

#include <curl/curl.h>

namespace pelorix::winrm {

struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

// Loads libcurl once (thread-safe) and initialises it; throws
// std::runtime_error with the loader's text when it cannot.
const CurlLibrary& curl_library();

}  // namespace pelorix::winrm
