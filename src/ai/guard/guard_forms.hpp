// Programs whose arguments a spec of options cannot judge alone: each
// reader here says whether its program's arguments keep it read-only.
// The ones taking `Parsed` run after the option reader has accepted the
// options; the others read the arguments themselves.
#pragma once

#include <string_view>

#include "ai/guard/guard_arguments.hpp"

namespace pelorix::ai {

bool guard_sed_read_only(const Parsed& p);
bool guard_awk_read_only(const Parsed& p);
bool guard_curl_read_only(const Parsed& p);
bool guard_wget_read_only(const Parsed& p);
// xz, bzip2: the last mode option wins, as the programs read it.
bool guard_compressor_read_only(std::string_view program, const Parsed& p);
bool guard_tar_read_only(const Parsed& p);
bool guard_service_read_only(const Parsed& p);
// mysql -e: every statement a plain read.
bool guard_mysql_read_only(const Parsed& p);
// openssl version, x509 reading a certificate, s_client with nothing to
// send (`input_closed`: its input is /dev/null).
bool guard_openssl_read_only(Args args, bool input_closed);

bool guard_find_read_only(Args args);
bool guard_ip_read_only(Args args);
bool guard_xxd_read_only(Args args, int max_operands);
// test and `[` (without its closing `]`).
bool guard_test_read_only(Args args);
bool guard_printf_read_only(Args args);

}  // namespace pelorix::ai
