{
  description = "nix-darwin configuration for HOSTNAME_PLACEHOLDER with Determinate Nix";

  inputs = {
    nixpkgs.url = "https://flakehub.com/f/NixOS/nixpkgs/0";
    determinate.url = "https://flakehub.com/f/DeterminateSystems/determinate/3";
    nix-darwin = {
      url = "github:nix-darwin/nix-darwin/master";
      inputs.nixpkgs.follows = "nixpkgs";
    };
  };

  outputs = { self, nixpkgs, nix-darwin, determinate, ... }@inputs: {
    darwinConfigurations."HOSTNAME_PLACEHOLDER" = nix-darwin.lib.darwinSystem {
      specialArgs = { inherit inputs; };
      modules = [
        determinate.darwinModules.default
        ./modules/darwin
        ./hosts/HOSTNAME_PLACEHOLDER/configuration.nix
        { system.configurationRevision = self.rev or self.dirtyRev or null; }
      ];
    };
  };
}
