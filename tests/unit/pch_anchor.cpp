// Anchor for the unit tests precompiled header.
