# Fixtures shared by the integration tests: the build tree and a Lab that owns
# every namespace, installation and daemon a test makes, torn down even on failure.
import pytest

from nrptest import harness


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
