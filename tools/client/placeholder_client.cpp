// Placeholder; removed once the client codec exists.
