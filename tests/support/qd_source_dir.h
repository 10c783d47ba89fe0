#pragma once
// The source folder's absolute path, for tests and benchmarks that read
// testdata/. It lives in one object of the test support library, so that the
// other test objects do not carry the checkout's path: two checkouts then share
// their compile cache.
const char* qd_test_source_dir();
