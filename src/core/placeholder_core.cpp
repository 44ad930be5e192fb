// Placeholder so that the subsystem's object library has a source; removed once real sources exist.
