// Placeholder until the tree model lands.
