#!/bin/sh
# Sets everything up, builds everything and runs every test:
#   native unit tests (ASan/UBSan) and fuzzers, the Windows tests under Wine on a
#   virtual display (x64, and i686 as shipped), the checks of the shipped 32-bit
#   program, the end-to-end test on the x64 build and on the shipped program,
#   the service's unit tests and fuzzer, the real service against scripted
#   clients, a browser and the real desktop program, the service's store and
#   scripted-client suites again on a throwaway PostgreSQL server, and the
#   service's Debian package from build to purge.
cd "$(dirname "$0")" || exit 1
BWL_ROOT=$(pwd)
sh tools/setup.sh || exit 1
sh tools/build.sh all || exit 1

. tools/display.sh
. tools/pg.sh
. tools/redis.sh
trap 'bwl_redis_cluster_stop; bwl_redis_stop; bwl_pg_stop; bwl_stop' EXIT INT TERM
bwl_start_display || exit 1
bwl_start_wine

passed=0
failed=0
suite() { # name, command...
    name=$1; shift
    echo "=== $name"
    started=$(date +%s)
    if "$@"; then passed=$((passed + 1)); else failed=$((failed + 1)); echo "=== $name FAILED"; fi
    echo "=== $name: $(($(date +%s) - started)) s"
}
jobs=$(nproc 2>/dev/null || echo 2)
suite "shipped program" python3 tools/check_exe.py build/Brightwaveline.exe
suite "native tests" ctest --test-dir build/native --output-on-failure -j "$jobs"
suite "windows tests" ctest --test-dir build/x64 --output-on-failure -j "$jobs"
# The same tests built for the shipped i686 program, run by wine32 (under qemu-i386
# where the kernel does not execute 32-bit code).
suite "windows tests, i686" ctest --test-dir build --output-on-failure -j "$jobs"
# The service's store on PostgreSQL too: a server of its own, stopped at exit.
suite "PostgreSQL server for the service's tests" bwl_pg_start
suite "Redis server for the cluster tests" bwl_redis_start
suite "Redis Cluster for the cluster tests" bwl_redis_cluster_start
suite "service unit tests" ctest --test-dir build/service-check --output-on-failure -j "$jobs"
suite "service" python3 -m unittest discover -s tests/service -p 'test_*.py' -v
suite "service on PostgreSQL" env BWL_TEST_STORE="$BWL_TEST_POSTGRES" \
    python3 -m unittest tests/service/test_oscar_service.py tests/service/test_hardening.py \
        tests/service/test_store_faults.py -v
# Three nodes on 127.0.0.1, .2 and .3 (ports 5190 and 5191 on each) sharing the
# PostgreSQL server and Redis.
suite "service cluster" env BWL_TEST_STORE="$BWL_TEST_POSTGRES" BWL_TEST_REDIS="$BWL_TEST_REDIS" \
    python3 -m unittest tests/service/test_cluster.py tests/service/test_cluster_faults.py -v
# The same on a Redis Cluster of three primaries and their replicas: one code path.
suite "service cluster on a Redis Cluster" env BWL_TEST_STORE="$BWL_TEST_POSTGRES" \
    BWL_TEST_REDIS="$BWL_TEST_REDIS_CLUSTER" \
    python3 -m unittest tests/service/test_cluster.py tests/service/test_cluster_faults.py -v
if [ -f tests/e2e/e2e_test.py ]; then
    suite "end to end" python3 tests/e2e/e2e_test.py build
    suite "end to end, shipped program" python3 tests/e2e/e2e_test.py build \
        --exe build/Brightwaveline.exe --out build/e2e-shipped
fi
suite "service end to end" python3 tests/e2e/service_e2e_test.py build
suite "service cluster end to end" env BWL_TEST_STORE="$BWL_TEST_POSTGRES" BWL_TEST_REDIS="$BWL_TEST_REDIS_CLUSTER" \
    python3 tests/e2e/service_cluster_e2e_test.py build
# The Debian package, built, installed, run as its user and purged.
suite "service package" sh tools/package_test.sh
echo "suites: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
