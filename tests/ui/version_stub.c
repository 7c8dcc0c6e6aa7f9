/* A module that exists only to carry a version resource for the version tests. */
int versionStub(void) { return 0; }
