// The live room connection.
