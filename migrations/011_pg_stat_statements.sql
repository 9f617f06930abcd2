-- Query statistics; collected only when the server preloads the library.
CREATE EXTENSION IF NOT EXISTS pg_stat_statements;
