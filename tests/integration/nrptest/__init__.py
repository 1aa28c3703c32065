# Helpers for running nrpd in private namespaces from integration tests.
