#pragma once
// The product family's boards on SPI port 0: detection and configuration.

// Probes SPI port 0 for a family board; with a non-zero `configure` also sets
// the board's SPI clock and sends its stored configuration. 1 when a board
// answered, else 0.
int DetectTarvelHardware(int configure);
