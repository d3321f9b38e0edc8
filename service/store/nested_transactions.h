// The SQL of nested transactions, which both backends speak alike: the outer
// transaction is a plain one (each backend begins it its own way), and every
// transaction opened inside another is a savepoint named after how many were
// open before it. Each function takes the number of transactions open when it
// is called.
#pragma once

#include <string>

namespace bwl {

// Opens a transaction inside the `open` (one or more) already open.
inline std::string SavepointSql(int open) {
    return "SAVEPOINT s" + std::to_string(open);
}

// Ends the innermost of `open` transactions, keeping what it did.
inline std::string CommitSql(int open) {
    return open == 1 ? "COMMIT" : "RELEASE SAVEPOINT s" + std::to_string(open - 1);
}

// Ends the innermost of `open` transactions, undoing what it did.
inline std::string RollbackSql(int open) {
    if (open == 1)
        return "ROLLBACK";
    const std::string depth = std::to_string(open - 1);
    return "ROLLBACK TO SAVEPOINT s" + depth + "; RELEASE SAVEPOINT s" + depth;
}

}  // namespace bwl
