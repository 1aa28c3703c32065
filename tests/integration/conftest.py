# Fixtures shared by the integration tests: the build tree and a Lab that owns
# every namespace, installation and daemon a test makes, torn down even on failure.
import pytest

from nrptest import harness


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    # CI installs every peer program the tests talk to, so a test skipped
    # there (for a program gone missing, or any other reason) hides a broken
    # set-up instead of testing: it fails.
    outcome = yield
    report = outcome.get_result()
    if report.skipped and harness.in_ci() and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped in CI: {reason}"


@pytest.fixture(scope="session")
def build():
    build = harness.build_dir()
    harness.cleanup_stale(build)
    return build


@pytest.fixture
def lab(build):
    world = harness.Lab(build)
    yield world
    world.close()


@pytest.fixture(scope="module")
def module_lab(build):
    world = harness.Lab(build)
    yield world
    world.close()
