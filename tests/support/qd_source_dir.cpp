/*
 * Returns the source folder's path, compiled in through QD_SOURCE_DIR_LITERAL.
 */
#include "tests/support/qd_source_dir.h"

const char* qd_test_source_dir() { return QD_SOURCE_DIR_LITERAL; }
