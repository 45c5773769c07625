// Anchor for library targets whose sources have not been written yet.
