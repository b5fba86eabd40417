// Transaction begin/commit/rollback on one connection.
#include "store/transaction.hpp"

#include "base/error.hpp"
#include "base/log.hpp"

namespace pelorix::store {

Transaction::Transaction(Connection& conn, TxMode mode) : conn_(conn) {
  conn_.exec_script(mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
}

Transaction::~Transaction() {
  if (open_) rollback();
}

void Transaction::commit() {
  try {
    conn_.exec_script("COMMIT");
  } catch (...) {
    rollback();
    throw;
  }
  open_ = false;
}

void Transaction::rollback() noexcept {
  open_ = false;
  // A failed COMMIT or statement may already have ended the transaction.
  if (!conn_.in_transaction()) return;
  try {
    conn_.exec_script("ROLLBACK");
  } catch (const AppError& e) {
    log_error("pelorix_lib::store", "rollback failed", {{"error", e.text()}});
  }
}

}  // namespace pelorix::store
