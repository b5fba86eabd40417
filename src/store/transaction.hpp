// Transaction: a unit of work on one connection that rolls back unless it
// is committed. Read-modify-write work uses Immediate so the write lock is
// taken at BEGIN: in WAL mode a deferred reader that later tries to write
// fails at once with SQLITE_BUSY instead of waiting out the busy time-out.
#pragma once

#include "store/connection.hpp"

namespace pelorix::store {

enum class TxMode {
  Deferred,   // BEGIN: reads only, or writes that need no earlier read
  Immediate,  // BEGIN IMMEDIATE: read-modify-write
};

class Transaction {
 public:
  // Begins at once; Db when BEGIN fails (for example the lock could not be
  // had within the busy time-out).
  explicit Transaction(Connection& conn, TxMode mode = TxMode::Immediate);
  // Rolls back when neither commit() nor rollback() ran; never throws.
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Db when COMMIT fails; the transaction is then rolled back.
  void commit();
  void rollback() noexcept;

  Connection& connection() noexcept { return conn_; }

 private:
  Connection& conn_;
  bool open_ = true;
};

}  // namespace pelorix::store
