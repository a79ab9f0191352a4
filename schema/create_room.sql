-- Table of the game-record database that create-room fills: one row per recorded
-- room-creation message. Safe to run again.
--
-- The five integer columns take signed 64-bit values. The six text columns are LONGTEXT:
-- a message field may be as long as the whole message, and invalid UTF-8 in it is stored as
-- U+FFFD (3 bytes per bad byte), so no shorter type bounds every message the service accepts.
-- The server's max_allowed_packet must exceed the largest insert: set it above three times the
-- topic's max.message.bytes. An insert beyond it is retried until the limit is raised, never
-- passed over. No index besides the primary key: the service only inserts.

CREATE TABLE IF NOT EXISTS create_room (
  id        BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  clubid    BIGINT   NOT NULL,
  createkey LONGTEXT NOT NULL,
  creater   BIGINT   NOT NULL,
  gameid    BIGINT   NOT NULL,
  hashcode  LONGTEXT NOT NULL,
  recordid  BIGINT   NOT NULL,
  region    LONGTEXT NOT NULL,
  roomkey   BIGINT   NOT NULL,
  tmCreate  LONGTEXT NOT NULL,
  tmEnd     LONGTEXT NOT NULL,
  tmstart   LONGTEXT NOT NULL,
  PRIMARY KEY (id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;
