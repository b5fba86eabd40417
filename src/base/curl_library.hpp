// libcurl, loaded when a client first needs it rather than at start-up.
// Linked in, curl brings its whole dependency chain into every server
// process (LDAP, GnuTLS, p11-kit and their start-up work: over 3 MiB of an
// idle server's 15 MiB budget), although most servers never open a WinRM
// session or call an AI provider. Only the calls the clients use are looked
// up.
#pragma once

#include <curl/curl.h>

namespace pelorix {

struct CurlLibrary {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  CURLcode (*easy_pause)(CURL*, int);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  CURLSH* (*share_init)();
  CURLSHcode (*share_setopt)(CURLSH*, CURLSHoption, ...);
  CURLSHcode (*share_cleanup)(CURLSH*);
};

// Loads libcurl once (thread-safe) and initialises it; throws
// std::runtime_error with the loader's text when it cannot.
const CurlLibrary& curl_library();

}  // namespace pelorix
