// Placeholder until the stand-in capture library lands.
