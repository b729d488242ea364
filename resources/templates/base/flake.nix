{
  description = "nix-darwin configuration for HOSTNAME_PLACEHOLDER";

  inputs = {
    nixpkgs.url = "github:NixOS/nixpkgs/nixpkgs-unstable";
    nix-darwin = {
      url = "github:nix-darwin/nix-darwin/master";
      inputs.nixpkgs.follows = "nixpkgs";
    };
  };

  outputs = { self, nixpkgs, nix-darwin, ... }@inputs: {
    darwinConfigurations."HOSTNAME_PLACEHOLDER" = nix-darwin.lib.darwinSystem {
      specialArgs = { inherit inputs; };
      modules = [
        ./modules/darwin
        ./hosts/HOSTNAME_PLACEHOLDER
        { system.configurationRevision = self.rev or self.dirtyRev or null; }
      ];
    };
  };
}
