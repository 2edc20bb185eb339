CREATE TABLE journal_description (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    prev_id INTEGER NOT NULL,
    year INTEGER NOT NULL,
    rank INTEGER NOT NULL,
    name TEXT NOT NULL,
    classify TEXT NOT NULL,
    color TEXT NOT NULL
)
