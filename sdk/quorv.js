// Cartridge SDK: written by its own work.
